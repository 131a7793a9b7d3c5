% Reports the group opened by start_group: its number of checks, or failures.
function state = end_group(state, name)
  if state.group_failed == 0
    printf('%s: ok (%d checks)\n', name, state.passed - state.group_passed_before);
  else
    printf('%s: %d FAILED\n', name, state.group_failed);
  end
end
