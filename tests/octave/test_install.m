% `cmake --install` into a temporary prefix: the .mexa64 files and their help
% files in the MATLAB folder, the .mex files and theirs in the Octave folder,
% nothing else; the installed .mexa64 files still pass the ELF interface
% check and point at no folder of the build; the Octave folder passes the
% README's examples.  Builds one index.  The environment names the build
% folder, cmake, the two install folders, the checkout and the ELF checker.
% Prints one line per group, then "N passed, 0 failed"; ends in error(...)
% when any check failed, so octave-cli exits non-zero.
1;

function value = required_env(name)
  value = getenv(name);
  if isempty(value)
    error('test_install: %s is not set', name);
  end
end

function names = files_in(folder)
  listing = dir(folder);
  names = sort({listing(~[listing.isdir]).name});
end

build_dir = required_env('NEARCODES_BUILD_DIR');
cmake = required_env('NEARCODES_CMAKE');
source_dir = required_env('NEARCODES_SOURCE_DIR');
check_exports = required_env('NEARCODES_CHECK_EXPORTS');
state = struct('passed', 0, 'failed', 0, 'group_failed', 0, 'group_passed_before', 0);
prefix = tempname();
matlab_dir = fullfile(prefix, required_env('NEARCODES_MATLAB_INSTALL_DIR'));
octave_dir = fullfile(prefix, required_env('NEARCODES_OCTAVE_INSTALL_DIR'));

unwind_protect
  state = start_group(state);
  [status, output] = system(sprintf('"%s" --install "%s" --prefix "%s"', cmake, build_dir, prefix));
  state = check(state, status == 0, ['cmake --install failed: ', output]);
  folders = {matlab_dir, octave_dir};
  extensions = {'mexa64', 'mex'};
  for f = 1:2
    got = files_in(folders{f});
    want = {'bitgap.m', ['bitgap.' extensions{f}], 'nearcodes.m', ['nearcodes.' extensions{f}], ...
            'nearcodes_eval.m', ['nearcodes_eval.' extensions{f}], ...
            'nearcodes_knn.m', ['nearcodes_knn.' extensions{f}], ...
            'nearcodes_merge.m', ['nearcodes_merge.' extensions{f}]};
    state = check(state, isequal(got, want), sprintf('%s holds %s', folders{f}, strjoin(got, ' ')));
    for name = {'bitgap', 'nearcodes', 'nearcodes_merge', 'nearcodes_knn', 'nearcodes_eval'}
      installed = fullfile(folders{f}, [name{1} '.m']);
      state = check(state, exist(installed, 'file') ...
                           && strcmp(fileread(installed), ...
                                     fileread(fullfile(source_dir, name{1}, [name{1} '.m']))), ...
                    [installed, ' is not the help file of the sources']);
    end
  end
  state = end_group(state, 'install folders');

  % A MATLAB that loads these must find its own libmx, libmex and libmat,
  % not the stand-in's folder the build links against.
  state = start_group(state);
  mexa64 = {fullfile(matlab_dir, 'bitgap.mexa64'), fullfile(matlab_dir, 'nearcodes.mexa64'), ...
            fullfile(matlab_dir, 'nearcodes_merge.mexa64'), ...
            fullfile(matlab_dir, 'nearcodes_knn.mexa64'), ...
            fullfile(matlab_dir, 'nearcodes_eval.mexa64')};
  quoted = sprintf(' "%s"', mexa64{:});
  [status, output] = system(sprintf('"%s"%s', check_exports, quoted));
  state = check(state, status == 0, ['installed .mexa64 files fail the ELF check: ', output]);
  for k = 1:numel(mexa64)
    [status, output] = system(sprintf('readelf -d "%s"', mexa64{k}));
    state = check(state, status == 0 && isempty(regexp(output, 'R(UN)?PATH', 'once')), ...
                  sprintf('%s keeps a library search path: %s', mexa64{k}, output));
  end
  state = end_group(state, 'installed .mexa64 files');

  state = start_group(state);
  addpath(octave_dir);
  state = check_help_from(state, octave_dir, 'bitgap', 'BITGAP  Hamming distance');
  state = check_readme_examples(state, octave_dir);
  state = end_group(state, 'the Octave folder, through the README examples');
unwind_protect_cleanup
  clear bitgap nearcodes nearcodes_merge nearcodes_knn nearcodes_eval
  if any(strcmp(strsplit(path(), pathsep()), octave_dir))
    rmpath(octave_dir);
  end
  if exist(prefix, 'dir')
    confirm_recursive_rmdir(false, 'local');
    rmdir(prefix, 's');
  end
end_unwind_protect

printf('%d passed, %d failed\n', state.passed, state.failed);
if state.failed > 0
  error('test_install: %d checks failed', state.failed);
end
