% build_mex at the Octave prompt: it builds every extension into a temporary
% folder with their help files beside them, leaves CXXFLAGS as it found it,
% and what it built passes the README's examples.  NEARCODES_SOURCE_DIR
% names the checkout.  Builds one index.
% Prints one line per group, then "N passed, 0 failed"; ends in error(...)
% when any check failed, so octave-cli exits non-zero.
1;

% CXXFLAGS as the shell of a child process sees it: its value, or 'unset'
% (getenv gives '' for an unset and for an empty variable alike).
function text = cxxflags_seen()
  [status, text] = system('printenv CXXFLAGS');
  if status ~= 0
    text = 'unset';
  else
    text = strtrim(text);
  end
end

source_dir = getenv('NEARCODES_SOURCE_DIR');
if isempty(source_dir)
  error('test_build_mex: NEARCODES_SOURCE_DIR is not set');
end
state = struct('passed', 0, 'failed', 0, 'group_failed', 0, 'group_passed_before', 0);
out_dir = tempname();
addpath(source_dir);
unwind_protect
  state = start_group(state);
  % Unset, then set: each must come back as it was.
  for flags = {'unset', '-O1 -DFROM_THE_USER'}
    if strcmp(flags{1}, 'unset')
      unsetenv('CXXFLAGS');
    else
      setenv('CXXFLAGS', flags{1});
    end
    build_mex(out_dir);
    state = check(state, strcmp(cxxflags_seen(), flags{1}), ...
                  sprintf('CXXFLAGS %s came back as %s', flags{1}, cxxflags_seen()));
  end
  unsetenv('CXXFLAGS');
  listing = dir(out_dir);
  built = sort({listing(~[listing.isdir]).name});
  want = {'bitgap.m', 'bitgap.mex', 'nearcodes.m', 'nearcodes.mex', 'nearcodes_eval.m', ...
          'nearcodes_eval.mex', 'nearcodes_knn.m', 'nearcodes_knn.mex', 'nearcodes_merge.m', ...
          'nearcodes_merge.mex'};
  state = check(state, isequal(built, want), ['build_mex wrote ', strjoin(built, ' ')]);
  state = end_group(state, 'build_mex into a new folder, and again over it');

  state = start_group(state);
  addpath(out_dir);
  state = check_help_from(state, out_dir, 'nearcodes', 'NEARCODES  Hamming-radius search');
  state = check_readme_examples(state, out_dir);
  state = end_group(state, 'what build_mex built, through the README examples');
unwind_protect_cleanup
  clear bitgap nearcodes nearcodes_merge nearcodes_knn nearcodes_eval
  if any(strcmp(strsplit(path(), pathsep()), out_dir))
    rmpath(out_dir);
  end
  rmpath(source_dir);
  if exist(out_dir, 'dir')
    confirm_recursive_rmdir(false, 'local');
    rmdir(out_dir, 's');
  end
end_unwind_protect

printf('%d passed, %d failed\n', state.passed, state.failed);
if state.failed > 0
  error('test_build_mex: %d checks failed', state.failed);
end
