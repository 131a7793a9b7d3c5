% S = eval_reference(test, train, relevant_of, top_r, radius, ties, distance_of)
%
% Retrieval figures of the codes, the way they are computed by hand: for each
% test code a row of distances, Octave's sort (stable, so equal distances
% keep their column order), then cumsum down the ranked relevance.  Every
% field of nearcodes_eval's S, from their definitions, written without its
% code.
%
% relevant_of(q) is a logical 1 x N row: which training codes are relevant
% to test code q (eval_relevance makes it from labels or a matrix).  top_r
% and radius are the cutoffs and radii as a caller gives them; ties is
% 'stable' or 'average'.  distance_of(q) is a double 1 x N row of distances
% of test code q; by default bitgap's, as a user's loop has it.
%
% Under 'average' the ranking figures are their expected values over every
% order of each tie group, in closed form from the counts of codes and of
% relevant codes at each distance (see average_figures below).
function S = eval_reference(test, train, relevant_of, top_r, radius, ties, distance_of)
  if nargin < 7
    distance_of = @(q) double(bitgap(test(:, q), train));
  end
  m = rows(train);
  n = columns(train);
  nq = columns(test);
  levels = 8 * m + 1;
  top_r = reshape(double(top_r), 1, []);
  radius = reshape(double(radius), 1, []);
  cut = min(top_r, n);
  % Radii past the longest distance take every code.
  within_level = min(radius, 8 * m) + 1;
  average = strcmpi(ties, 'average');

  ap = nan(1, nq);
  rel_count = zeros(1, nq);
  ap_at = zeros(nq, numel(top_r));
  hits_at = zeros(nq, numel(top_r));
  none_at = zeros(nq, numel(top_r));
  found_at = zeros(nq, levels);       % codes within each radius 0 .. 8m
  relevant_at = zeros(nq, levels);    % relevant codes within each radius

  for q = 1:nq
    d = reshape(distance_of(q), 1, []);
    rel = reshape(logical(relevant_of(q)), 1, []);
    counts = accumarray(d' + 1, 1, [levels 1])';
    rel_counts = accumarray(d' + 1, double(rel'), [levels 1])';
    found_at(q, :) = cumsum(counts);
    relevant_at(q, :) = cumsum(rel_counts);
    rel_count(q) = sum(rel);
    if average
      [ap(q), ap_at(q, :), hits_at(q, :), none_at(q, :)] = average_figures(counts, rel_counts, cut);
      continue
    end
    [~, order] = sort(d);
    ranked = rel(order);
    hits = cumsum(ranked);
    ranks = find(ranked);
    % Precision at each relevant rank, and its running sum.
    precision = hits(ranks) ./ ranks;
    summed = cumsum(precision);
    if rel_count(q) > 0
      ap(q) = summed(end) / rel_count(q);
    end
    for i = 1:numel(cut)
      c = cut(i);
      h = 0;
      if c > 0
        h = hits(c);
      end
      hits_at(q, i) = h;
      none_at(q, i) = h == 0;
      if h > 0
        ap_at(q, i) = summed(h) / h;
      end
    end
  end

  has_rel = rel_count > 0;
  S = struct();
  S.ap = ap;
  S.map = mean_of(ap(has_rel));
  S.no_relevant = sum(~has_rel);
  S.top_r = top_r;
  S.map_at_r = mean_rows(ap_at, numel(top_r));
  precision_at = zeros(nq, numel(top_r));
  for i = 1:numel(cut)
    if cut(i) > 0
      precision_at(:, i) = hits_at(:, i) / cut(i);
    end
  end
  S.precision_at_r = mean_rows(precision_at, numel(top_r));
  S.recall_at_r = mean_rows(hits_at(has_rel, :) ./ rel_count(has_rel)(:), numel(top_r));
  S.none_in_top_r = sum(none_at, 1);
  if isempty(top_r)
    S.none_in_top_r = zeros(1, 0);
  end
  [precision_curve, recall_curve, retrieved_none] = radius_figures(found_at, relevant_at, ...
                                                                   rel_count, has_rel);
  S.radius = radius;
  S.precision_within = precision_curve(within_level);
  S.recall_within = recall_curve(within_level);
  S.retrieved_none = retrieved_none(within_level);
  S.curve_precision = precision_curve;
  S.curve_recall = recall_curve;
end

% The mean of the values of x; NaN for none (Octave's mean of a 1 x 0 row is
% 1 x 0).
function v = mean_of(x)
  v = NaN;
  if ~isempty(x)
    v = mean(x(:));
  end
end

% The mean of each column of x (nq x k) as a 1 x k row; NaN for columns of
% no rows.
function v = mean_rows(x, k)
  if rows(x) == 0
    v = nan(1, k);
  else
    v = mean(x, 1);
  end
  v = reshape(v, 1, k);
end

% Precision and recall within every radius 0 .. 8m, from the cumulative
% counts of each test code: a test code that finds nothing counts precision
% 0, the look-up protocol's convention.
function [precision, recall, none] = radius_figures(found_at, relevant_at, rel_count, has_rel)
  levels = columns(found_at);
  ratio = relevant_at ./ max(found_at, 1);
  precision = mean_rows(ratio, levels);
  recall = mean_rows(relevant_at(has_rel, :) ./ rel_count(has_rel)(:), levels);
  none = sum(found_at == 0, 1);
end

% The ranking figures of one test code under 'average' ties, from counts(l)
% codes and rel_counts(l) relevant codes at distance l - 1.
%
% Tie group at a level: `before` codes and `rel_before` relevant codes rank
% above it, n codes and r relevant codes in it.  In a random order of the
% group, position t (1..n) holds a relevant code with chance r / n, and given
% that, (t - 1)(r - 1)/(n - 1) relevant codes of the group are expected above
% it; the precision's denominator before + t is fixed, so the expected
% precision there is exact.  A cutoff inside a group takes its first k
% positions: the number of relevant codes among them, h, is hypergeometric;
% given h, the same argument holds with k for n and h for r, and AP@R is the
% sum divided by rel_before + h, so it is averaged over h, not divided by an
% expected count.
function [ap, ap_at, hits_at, none_at] = average_figures(counts, rel_counts, cut)
  total_rel = sum(rel_counts);
  group_end = cumsum(counts);
  group_start = group_end - counts;
  rel_end = cumsum(rel_counts);
  rel_start = rel_end - rel_counts;
  % The expected sum of precisions over the relevant codes of each group.
  group_sum = zeros(size(counts));
  for l = find(rel_counts > 0)
    group_sum(l) = group_precision_sum(group_start(l), rel_start(l), counts(l), rel_counts(l));
  end
  sum_before = cumsum(group_sum) - group_sum;
  ap = NaN;
  if total_rel > 0
    ap = sum(group_sum) / total_rel;
  end
  ap_at = zeros(1, numel(cut));
  hits_at = zeros(1, numel(cut));
  none_at = zeros(1, numel(cut));
  for i = 1:numel(cut)
    c = cut(i);
    if c == 0
      none_at(i) = 1;
      continue
    end
    l = find(group_start < c & c <= group_end, 1);
    k = c - group_start(l);
    n = counts(l);
    r = rel_counts(l);
    before = group_start(l);
    rel_before = rel_start(l);
    h = max(0, k - (n - r)):min(k, r);
    chance = exp(log_choose(r, h) + log_choose(n - r, k - h) - log_choose(n, k));
    expected = 0;
    for j = 1:numel(h)
      got = rel_before + h(j);
      if got > 0
        expected = expected + chance(j) * ...
                   (sum_before(l) + group_precision_sum(before, rel_before, k, h(j))) / got;
      end
    end
    ap_at(i) = expected;
    hits_at(i) = rel_before + k * r / n;
    if rel_before == 0
      none_at(i) = sum(chance(h == 0));
    end
  end
end

% The expected sum of the precisions at the relevant positions of a group of
% n codes, r of them relevant, in a random order, below `before` codes of
% which rel_before are relevant.
function s = group_precision_sum(before, rel_before, n, r)
  if r == 0
    s = 0;
    return
  end
  t = 1:n;
  above = 0;
  if n > 1
    above = (t - 1) * (r - 1) / (n - 1);
  end
  s = (r / n) * sum((rel_before + above + 1) ./ (before + t));
end

function v = log_choose(n, k)
  v = gammaln(n + 1) - gammaln(k + 1) - gammaln(n - k + 1);
end
