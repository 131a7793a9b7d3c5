% Puts an environment variable back as getenv found it before a test changed
% it: unset when getenv gave '' (it gives '' for an unset and for an empty
% variable alike), else its old value.
function restore_env(name, old_value)
  if isempty(old_value)
    unsetenv(name);
  else
    setenv(name, old_value);
  end
end
