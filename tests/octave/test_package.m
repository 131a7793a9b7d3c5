% The Octave package from `make package`: pkg install into a temporary
% prefix, pkg load, help, the README's examples, pkg unload, pkg uninstall.
% pkg's prefix, local_list and global_list all point into a temporary
% folder first, so that nothing is installed or listed for the user (or, as
% root, for the system).  NEARCODES_PACKAGE names the tarball.  Builds one
% index.
% Prints one line per group, then "N passed, 0 failed"; ends in error(...)
% when any check failed, so octave-cli exits non-zero.
1;

tarball = getenv('NEARCODES_PACKAGE');
if isempty(tarball) || ~exist(tarball, 'file')
  error('test_package: no package "%s"; NEARCODES_PACKAGE names it', tarball);
end
state = struct('passed', 0, 'failed', 0, 'group_failed', 0, 'group_passed_before', 0);
root = tempname();
mkdir(root);
pkg('prefix', fullfile(root, 'share'), fullfile(root, 'arch'));
pkg('local_list', fullfile(root, 'local_packages'));
pkg('global_list', fullfile(root, 'global_packages'));
[prefix, archprefix] = pkg('prefix');
lists = {prefix, archprefix, pkg('local_list'), pkg('global_list')};
if ~all(strncmp(lists, root, numel(root)))
  error('test_package: pkg still points outside %s: %s', root, strjoin(lists, ' '));
end

unwind_protect
  state = start_group(state);
  pkg('install', '-local', tarball);
  installed = pkg('list');
  state = check(state, numel(installed) == 1 && strcmp(installed{1}.name, 'nearcodes') ...
                       && strncmp(installed{1}.dir, root, numel(root)), ...
                sprintf('pkg list after install has %d entries', numel(installed)));
  package_dir = installed{1}.dir;
  pkg('load', 'nearcodes');
  state = check_help_from(state, package_dir, 'nearcodes', 'NEARCODES  Hamming-radius search');
  state = check_readme_examples(state, package_dir);
  clear bitgap nearcodes_knn nearcodes_eval
  state = end_group(state, 'pkg install, pkg load, help, README examples');

  state = start_group(state);
  pkg('unload', 'nearcodes');
  state = check(state, isempty(strfind(which('nearcodes'), package_dir)), ...
                ['after pkg unload, which names ', which('nearcodes')]);
  pkg('uninstall', '-local', 'nearcodes');
  state = check(state, isempty(pkg('list')) && ~exist(package_dir, 'dir'), ...
                sprintf('after pkg uninstall: %d packages listed, folder left: %d', ...
                        numel(pkg('list')), exist(package_dir, 'dir')));
  state = end_group(state, 'pkg unload, pkg uninstall');
unwind_protect_cleanup
  clear bitgap nearcodes nearcodes_merge nearcodes_knn nearcodes_eval
  confirm_recursive_rmdir(false, 'local');
  rmdir(root, 's');
end_unwind_protect

printf('%d passed, %d failed\n', state.passed, state.failed);
if state.failed > 0
  error('test_package: %d checks failed', state.failed);
end
