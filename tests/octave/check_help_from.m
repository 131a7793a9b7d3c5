% Checks that `help name` shows the help file of folder, which says that the
% compiled file there is the one that runs, and its summary line.
function state = check_help_from(state, folder, name, summary)
  shown = evalc(['help ' name]);
  state = check(state, ~isempty(strfind(shown, ['from the file ' fullfile(folder, [name '.mex'])])) ...
                       && ~isempty(strfind(shown, summary)), ...
                sprintf('help %s from %s: %s', name, folder, shown(1:min(end, 300))));
end
