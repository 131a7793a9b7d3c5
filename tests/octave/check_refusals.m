% Runs a table of refusals through the extension fn: each row is the number
% of requested outputs, the inputs, and the message the call must end with.
% A refused call must also hand back no value.
function state = check_refusals(state, fn, cases, what)
  for k = 1:rows(cases)
    [message, filled] = call_outcome(fn, cases{k, 1}, cases{k, 2});
    state = check(state, strcmp(message, cases{k, 3}), ...
                  sprintf('%s %d (%d outputs, inputs %s): got "%s", want "%s"', what, k, ...
                          cases{k, 1}, describe(cases{k, 2}), message, cases{k, 3}));
    state = check(state, ~filled, sprintf('%s %d returned a value', what, k));
  end
end
