% relevant_of = eval_relevance(form, a, b)
%
% The relevance of the training codes to each test code, as eval_reference
% reads it: relevant_of(q) is a logical 1 x N row.  form says how the
% ground truth is given:
%   'classes'      a, b: class labels of the test and training codes, any
%                  numeric class; relevant when equal
%   'memberships'  a, b: L x Nq and L x N, logical or numeric; relevant when
%                  they share a nonzero row
%   'relevance'    a: N x Nq, logical or numeric, full or sparse; entry
%                  (j, q) nonzero when training code j is relevant to q
function relevant_of = eval_relevance(form, a, b)
  switch form
    case 'classes'
      % Compared in double: labels of two integer classes compare by value.
      test_labels = double(a(:));
      train_labels = double(b(:))';
      relevant_of = @(q) train_labels == test_labels(q);
    case 'memberships'
      test_sets = a ~= 0;
      train_sets = b ~= 0;
      relevant_of = @(q) any(train_sets & test_sets(:, q), 1);
    case 'relevance'
      relevant_of = @(q) full(a(:, q) ~= 0)';
    otherwise
      error('eval_relevance: unknown form "%s"', form);
  end
end
