% A short text of an input's class, complexity and size (or of each input in
% a cell), for the context of a failed check.
function text = describe(x)
  if iscell(x)
    text = '';
    for k = 1:numel(x)
      text = [text, describe(x{k}), ' '];
    end
    return
  end
  cplx = '';
  if ~isreal(x)
    cplx = ' complex';
  end
  text = sprintf('%s%s %dx%d', class(x), cplx, rows(x), columns(x));
end
