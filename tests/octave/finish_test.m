% Ends an Octave test script: prints "N passed, M failed" and, when any check
% failed, ends in error(...) so that octave-cli exits non-zero.
function finish_test(state, name)
  printf('%d passed, %d failed\n', state.passed, state.failed);
  if state.failed > 0
    error('%s: %d checks failed', name, state.failed);
  end
end
