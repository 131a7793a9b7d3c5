% Opens a group of checks, so that end_group can report it on one line.
function state = start_group(state)
  state.group_failed = 0;
  state.group_passed_before = state.passed;
end
