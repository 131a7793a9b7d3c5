% [test, train, test_labels, train_labels] = eval_synthetic(m, n, nq, classes, memberships)
%
% Codes shaped like the usual retrieval splits, for the evaluator's tests,
% benchmarks and demo.  Each class has a uniform random centre of 8m bits.
% Each code is the centre of its class, or for one code in ten the centre of
% another class, with each bit flipped with chance 0.05; so codes of a class
% crowd together, a tenth of them sit with another class, and equal
% distances are everywhere.
%
% Without memberships (or false), the labels are class labels 1..classes,
% one row, double.  With memberships true, each code has 1 to 3 of
% `classes` labels, a logical classes x count matrix, and its centre is that
% of one of its labels (of another label for one code in ten).
function [test, train, test_labels, train_labels] = eval_synthetic(m, n, nq, classes, memberships)
  if nargin < 5
    memberships = false;
  end
  centres = uint8(randi([0 255], m, classes));
  [train, train_labels] = draw(centres, n, memberships);
  [test, test_labels] = draw(centres, nq, memberships);
end

function [codes, labels] = draw(centres, count, memberships)
  [m, classes] = size(centres);
  if memberships
    % 1 to 3 distinct labels a code: the first k of a random order.
    k = randi(3, 1, count);
    [~, order] = sort(rand(classes, count), 1);
    labels = false(classes, count);
    for j = 1:3
      pick = find(k >= j);
      labels(sub2ind([classes count], order(j, pick), pick)) = true;
    end
    own = order(sub2ind([classes count], ceil(rand(1, count) .* k), 1:count));
  else
    labels = randi(classes, 1, count);
    own = labels;
  end
  centre = own;
  away = rand(1, count) < 0.1 & classes > 1;
  centre(away) = mod(own(away) - 1 + randi(classes - 1, 1, nnz(away)), classes) + 1;
  codes = bitxor(centres(:, centre), flips(m, count));
end

% Bytes whose bits are each set with chance 0.05.
function x = flips(m, count)
  x = zeros(m, count, 'uint8');
  for b = 0:7
    x = bitor(x, uint8(rand(m, count) < 0.05) * uint8(2 ^ b));
  end
end
