% Counts one check of an Octave test script; a failure is printed with its
% context at once, so the log says which case broke.
function state = check(state, ok, context)
  if ok
    state.passed = state.passed + 1;
  else
    state.failed = state.failed + 1;
    state.group_failed = state.group_failed + 1;
    printf('  FAIL: %s\n', context);
  end
end
