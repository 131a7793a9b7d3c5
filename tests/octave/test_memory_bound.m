% What the process may use, inside Octave: in a memory cgroup of its own
% limited to 2 GiB (v1 or v2, whichever the machine has; skipped with a
% message where none can be made), a k-nearest call whose result needs
% 3 GB and a nearcodes build, which needs 8 GiB, are refused with their
% messages, and the same Octave answers the calls after them; and on the
% machine itself, a new user's call for every training code with the
% largest K, 25.8 GB of found and dist, is refused and Octave lives.
% The limited calls run in a second Octave started inside the cgroup, so
% that a fault there (the kernel ending that Octave) fails this test
% instead of ending it.  NEARCODES_OCTAVE_CLI names the Octave to start.
% Prints one line per group, then "N passed, 0 failed"; ends in error(...)
% when any check failed, so octave-cli exits non-zero.
1;

limit_bytes = 2 * 2^30;

% The directory of a new memory cgroup limited to limit_bytes, and the file
% that sets its limit; '' and why not where none can be made.  Under v1 it
% is a child of this process's own memory cgroup, so that every limit above
% still holds; under v2 a child of the root, the one cgroup that may hold
% processes beside children with controllers.
function [directory, why] = make_memory_cgroup(limit_bytes)
  directory = '';
  why = '';
  name = sprintf('nearcodes-test-%d-%d', getpid(), floor(1e6 * rem(now(), 1)));
  text = fileread('/proc/self/cgroup');
  v1 = regexp(text, '(?m)^\d+:[^:\n]*\<memory\>[^:\n]*:(\S*)$', 'tokens', 'once');
  if ~isempty(v1) && exist('/sys/fs/cgroup/memory', 'dir')
    parent = ['/sys/fs/cgroup/memory' v1{1}];
    limit_file = 'memory.limit_in_bytes';
  elseif exist('/sys/fs/cgroup/cgroup.subtree_control', 'file') && ...
         ~isempty(strfind(fileread('/sys/fs/cgroup/cgroup.subtree_control'), 'memory'))
    parent = '/sys/fs/cgroup';
    limit_file = 'memory.max';
  else
    why = 'no memory cgroup hierarchy this process can see';
    return;
  end
  candidate = fullfile(parent, name);
  [made, msg] = mkdir(candidate);
  if ~made
    why = sprintf('cannot make %s: %s', candidate, msg);
    return;
  end
  fid = fopen(fullfile(candidate, limit_file), 'w');
  written = fid >= 0 && fprintf(fid, '%d', limit_bytes) > 0;
  if fid >= 0
    written = (fclose(fid) == 0) && written;
  end
  if ~written
    rmdir(candidate);
    why = sprintf('cannot set %s of %s', limit_file, candidate);
    return;
  end
  directory = candidate;
end

state = struct('passed', 0, 'failed', 0);
here = fileparts(mfilename('fullpath'));
mex_dir = fileparts(which('nearcodes_knn'));

% ---- inside a cgroup of 2 GiB ----
state = start_group(state);
[cgroup, why] = make_memory_cgroup(limit_bytes);
if isempty(cgroup)
  printf('cgroup of 2 GiB: skipped (%s)\n', why);
else
  unwind_protect
    octave_cli = getenv('NEARCODES_OCTAVE_CLI');
    if isempty(octave_cli)
      octave_cli = 'octave-cli';
    end
    command = sprintf(['sh -c ''echo $$ > "%s/cgroup.procs" && exec "%s" --no-gui --norc ' ...
                       '--no-history --quiet --eval "addpath(\\"%s\\"); addpath(\\"%s\\"); ' ...
                       'run(\\"%s\\");"'' 2>&1'], cgroup, octave_cli, mex_dir, here, ...
                      fullfile(here, 'memory_bound_child.m'));
    [status, out] = system(command);
    context = sprintf('the Octave in the cgroup (status %d) printed:\n%s', status, out);
    state = check(state, status == 0, context);
    knn_message = ['A 250000000 x 1 result (found and dist) with its working memory needs ' ...
                   '3.0 GB, more than the 2.1 GB of memory that this process may use. Ask for ' ...
                   'a smaller K (rows past the 1000 training codes are only padding) or fewer ' ...
                   'test codes a call.'];
    build_message = ['A hash table of 1073741824 slots and 1000 training codes needs 8.6 GB, ' ...
                     'more than the 2.1 GB of memory that this process may use. Its slots ' ...
                     'alone take 8.6 GB for any number of training codes.'];
    expected = {['knn: ' knn_message], 'next call: 1000 distances', ...
                ['build: ' build_message], ['build again: ' build_message], ...
                'next call: 3 nearest'};
    lines = strsplit(strtrim(out), "\n");
    for e = 1:numel(expected)
      state = check(state, any(strcmp(lines, expected{e})), ...
                    sprintf('expected the line "%s"; %s', expected{e}, context));
    end
  unwind_protect_cleanup
    % The second Octave has ended, so the cgroup holds no process.
    [removed, msg] = rmdir(cgroup);
    if ~removed
      printf('  could not remove %s: %s\n', cgroup, msg);
    end
  end_unwind_protect
  state = check(state, ~exist(cgroup, 'dir'), ['the cgroup is gone: ' cgroup]);
end
state = end_group(state, 'a cgroup of 2 GiB refuses a 3 GB k-nearest result and a build');

% ---- on the machine itself ----
state = start_group(state);
rand('seed', 26);
train = uint8(floor(256 * rand(8, 1000)));
test = uint8(floor(256 * rand(8, 4)));
need_bytes = 2147483647 * 12;
meminfo = fileread('/proc/meminfo');
total_kib = str2double(regexp(meminfo, 'MemTotal:\s*(\d+)', 'tokens', 'once'){1}) + ...
            str2double(regexp(meminfo, 'SwapTotal:\s*(\d+)', 'tokens', 'once'){1});
if 1024 * total_kib >= need_bytes
  printf('every code with the largest K: skipped (this machine has %.1f GB, the call needs 25.8)\n', ...
         1024 * total_kib / 1e9);
else
  message = call_outcome(@nearcodes_knn, 2, {test(:, 1), train, 2147483647});
  head = 'A 2147483647 x 1 result (found and dist) with its working memory needs 25.8 GB, more than the ';
  tail = ['GB of memory that this process may use. Ask for a smaller K (rows past the 1000 ' ...
          'training codes are only padding) or fewer test codes a call.'];
  state = check(state, strncmp(message, head, numel(head)) && ...
                numel(message) > numel(tail) && strcmp(message(end - numel(tail) + 1:end), tail), ...
                ['refused with its need: ' message]);
  [found, dist] = nearcodes_knn(test, train, 2);
  state = check(state, isequal(size(found), [2 4]) && isequal(size(dist), [2 4]), ...
                'Octave answers the next call');
end
state = end_group(state, 'every code with the largest K is refused on this machine');

finish_test(state, 'test_memory_bound');
