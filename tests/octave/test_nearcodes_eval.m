% nearcodes_eval inside Octave: tables of cases against eval_reference (a
% bit-count table for the distances, Octave's stable sort, cumsum) over code
% lengths 0 to 16 bytes, N = 0 and Nq = 0, test codes equal to training
% codes and all codes equal; every label form (class labels of every numeric
% class, the two arrays of different classes, in rows and columns;
% memberships logical and numeric; relevance logical and numeric, full and
% sparse); cutoffs past N and radii past 8*M and Inf; 'average' ties against
% every order of every tie group on small cases, and against the closed
% form on codes shaped like a real split; options in any case and order; 1,
% 2 and the default number of threads; and the refusals with their
% messages.  Builds no index.
% Prints one line per group, then "N passed, 0 failed"; ends in error(...)
% when any check failed, so octave-cli exits non-zero.
1;

% Distances of test code q to every training code from a table of set bits
% per byte value, summed in double, so that the reference does not lean on
% bitgap.
function d = table_distance(test, train, q, bits)
  [m, n] = size(train);
  if m == 0
    d = zeros(1, n);
    return
  end
  x = bitxor(train, repmat(test(:, q), 1, n));
  d = sum(reshape(bits(double(x) + 1), m, n), 1);
end

function bits = bit_table()
  bits = zeros(256, 1);
  for b = 0:7
    bits = bits + bitand(bitshift((0:255)', -b), 1);
  end
end

function S = reference(test, train, relevant_of, top_r, radius, ties)
  bits = bit_table();
  S = eval_reference(test, train, relevant_of, top_r, radius, ties, ...
                     @(q) table_distance(test, train, q, bits));
end

% The names of S's fields, in order.
function names = eval_fields()
  names = {'ap', 'map', 'no_relevant', 'top_r', 'map_at_r', 'precision_at_r', ...
           'recall_at_r', 'none_in_top_r', 'radius', 'precision_within', ...
           'recall_within', 'retrieved_none', 'curve_precision', 'curve_recall'};
end

% The fields that the tie rule changes.
function names = ranking_fields()
  names = {'ap', 'map', 'map_at_r', 'precision_at_r', 'recall_at_r', 'none_in_top_r'};
end

% S against want, field by field in `names`: a 1x1 struct of double real
% rows, each field of want's size, NaN where want has NaN, and equal within
% a few rounding steps elsewhere (the extension adds the precisions in its
% own order).  The first field that differs goes in the context.
function state = check_fields(state, S, want, names, context)
  if ~isstruct(S) || ~isequal(size(S), [1 1])
    state = check(state, false, sprintf('%s: S is %s, not a 1x1 struct', context, describe(S)));
    return
  end
  for i = 1:numel(names)
    name = names{i};
    if ~isfield(S, name)
      state = check(state, false, sprintf('%s: no field %s', context, name));
      return
    end
    got = S.(name);
    expected = want.(name);
    if ~isa(got, 'double') || ~isreal(got) || issparse(got) || ~isequal(size(got), size(expected))
      state = check(state, false, sprintf('%s: field %s is %s, want double %dx%d', context, ...
                                          name, describe(got), rows(expected), columns(expected)));
      return
    end
    tolerance = 1e-12 * max(1, abs(expected));
    bad = find(isnan(got) ~= isnan(expected) | ...
               (~isnan(expected) & got ~= expected & ~(abs(got - expected) <= tolerance)), 1);
    if ~isempty(bad)
      state = check(state, false, sprintf('%s: %s(%d) is %.17g, want %.17g', context, name, ...
                                          bad, got(bad), expected(bad)));
      return
    end
  end
  state = check(state, true, context);
end

function state = check_all_fields(state, S, want, context)
  state = check_fields(state, S, want, eval_fields(), context);
  if isstruct(S) && numel(S) == 1
    extra = setdiff(fieldnames(S), eval_fields());
    state = check(state, isempty(extra), sprintf('%s: fields no one asked for: %s', context, ...
                                                 strjoin(extra', ', ')));
  end
end

% codes with flips(j) random bits of column j flipped (a bit drawn twice
% flips back, so at most flips(j)).
function codes = flip_bits(codes, flips)
  [m, n] = size(codes);
  if m == 0
    return
  end
  for f = 1:max([flips 0])
    cols = find(flips >= f);
    bits = randi(8 * m, 1, numel(cols)) - 1;
    at = sub2ind([m n], floor(bits / 8) + 1, cols);
    codes(at) = bitxor(codes(at), uint8(2 .^ mod(bits, 8)));
  end
end

% Codes a few bits from a few centres, so that every distance from 0 up is
% tied many times over.
function codes = near_centres(centres, n)
  codes = flip_bits(centres(:, randi(columns(centres), 1, n)), randi([0 3], 1, n));
end

% ---- 'average' by enumeration ----------------------------------------------------

% Every order of the codes of each tie group, one order a row: the rows of
% the product of each group's permutations, a ranking of 1..n each.
function orders = tie_orders(d)
  [~, stable] = sort(d);
  orders = zeros(1, 0);
  for level = unique(d)
    members = stable(d(stable) == level);
    p = perms(members);
    orders = [repmat(orders, rows(p), 1), kron(p, ones(max(rows(orders), 1), 1))];
  end
end

% The ranking figures of one ranked relevance row, from the definitions.
function [ap, ap_at, hits_at] = ranked_figures(ranked, cut)
  hits = cumsum(ranked);
  ranks = find(ranked);
  precision = hits(ranks) ./ ranks;
  ap = NaN;
  if ~isempty(ranks)
    ap = mean(precision);
  end
  ap_at = zeros(1, numel(cut));
  hits_at = zeros(1, numel(cut));
  for i = 1:numel(cut)
    if cut(i) > 0
      hits_at(i) = hits(cut(i));
      if hits_at(i) > 0
        ap_at(i) = mean(precision(ranks <= cut(i)));
      end
    end
  end
end

% The ranking figures under 'average': each test code's figures averaged
% over every order of its tie groups, then the means of S.
function S = enumerated_average(test, train, relevant_of, top_r)
  bits = bit_table();
  n = columns(train);
  nq = columns(test);
  cut = min(top_r, n);
  ap = nan(1, nq);
  rel_count = zeros(1, nq);
  ap_at = zeros(nq, numel(cut));
  hits_at = zeros(nq, numel(cut));
  none_at = zeros(nq, numel(cut));
  for q = 1:nq
    d = table_distance(test, train, q, bits);
    rel = relevant_of(q);
    rel_count(q) = nnz(rel);
    orders = tie_orders(d);
    if n == 0
      orders = zeros(1, 0);
    end
    sums = zeros(1, numel(cut));
    hit_sums = zeros(1, numel(cut));
    nones = zeros(1, numel(cut));
    ap_sum = 0;
    for o = 1:rows(orders)
      [a, a_at, h_at] = ranked_figures(rel(orders(o, :)), cut);
      ap_sum = ap_sum + a;
      sums = sums + a_at;
      hit_sums = hit_sums + h_at;
      nones = nones + (h_at == 0);
    end
    count = rows(orders);
    if rel_count(q) > 0
      ap(q) = ap_sum / count;
    end
    ap_at(q, :) = sums / count;
    hits_at(q, :) = hit_sums / count;
    none_at(q, :) = nones / count;
  end
  has_rel = rel_count > 0;
  S.ap = ap;
  S.map = mean_of(ap(has_rel));
  S.map_at_r = reshape(mean(ap_at, 1), 1, []);
  precision = hits_at ./ max(cut, 1);
  S.precision_at_r = reshape(mean(precision, 1), 1, []);
  S.recall_at_r = reshape(mean(hits_at(has_rel, :) ./ rel_count(has_rel)(:), 1), 1, []);
  S.none_in_top_r = reshape(sum(none_at, 1), 1, []);
end

function v = mean_of(x)
  v = NaN;
  if ~isempty(x)
    v = mean(x(:));
  end
end

% ---- label forms -----------------------------------------------------------------

% The arguments of one call and the relevance the reference reads, for a
% form: 'classes' (classes drawn from `labels` values, converted to the
% classes given), 'memberships' (L labels, the classes given), 'full' or
% 'sparse' relevance of the class given.
function [args, relevant_of] = label_args(form, nq, n, label_layout)
  switch form
    case 'classes'
      values = label_layout{1};
      a = cast(values(randi(numel(values), 1, nq)), label_layout{2});
      b = cast(values(randi(numel(values), 1, n)), label_layout{3});
      if numel(label_layout) > 3 && label_layout{4}
        a = a(:);
      end
      args = {a, b};
      relevant_of = eval_relevance('classes', a, b);
    case 'memberships'
      L = label_layout{1};
      a = rand(L, nq) < 0.3;
      b = rand(L, n) < 0.3;
      relevant_of = eval_relevance('memberships', a, b);
      if ~strcmp(label_layout{2}, 'logical')
        % Any nonzero value means the label is held.
        a = cast(a .* randi([1 3], L, nq), label_layout{2});
        b = cast(b .* randi([1 3], L, n), label_layout{2});
      end
      args = {a, b};
    case {'full', 'sparse'}
      r = rand(n, nq) < 0.3;
      relevant_of = eval_relevance('relevance', r);
      if ~strcmp(label_layout{1}, 'logical')
        r = double(r) .* randi([1 5], n, nq);
        if strcmp(label_layout{1}, 'single')
          r = single(r);
        end
      end
      if strcmp(form, 'sparse')
        r = sparse(r);
      end
      args = {r};
  end
end

state = struct('passed', 0, 'failed', 0, 'group_failed', 0, 'group_passed_before', 0);
old_threads = getenv('NEARCODES_THREADS');
rand('seed', 2026);

% ---- code lengths, sizes, cutoffs and radii, class labels ----------------------------
% Cutoffs 1, inside N, N and past N; radii 0, 2, past 8*M and Inf; the
% clustered codes tie every distance, which the stable rule ranks by column.
state = start_group(state);
shapes = {  % m, n, nq
  0, 9, 4;  1, 30, 7;  7, 40, 5;  8, 200, 9;  9, 50, 6;  16, 120, 5;  40, 60, 3;
  8, 0, 5;  8, 25, 0;  0, 0, 0;  3, 1, 1
};
for s = 1:rows(shapes)
  [m, n, nq] = shapes{s, :};
  centres = uint8(randi([0 255], m, 3));
  train = near_centres(centres, n);
  test = near_centres(centres, nq);
  test_labels = randi(4, 1, nq);
  train_labels = randi(4, 1, n);
  relevant_of = eval_relevance('classes', test_labels, train_labels);
  option_sets = {
    {}, [], 2;
    {'TopR', [1 max(n - 3, 1) max(n, 1) n + 10]}, [1 max(n - 3, 1) max(n, 1) n + 10], 2;
    {'Radius', [0 2 8 * m + 3 Inf]}, [], [0 2 8 * m + 3 Inf];
    {'TopR', 5, 'Radius', 1, 'Ties', 'stable'}, 5, 1;
  };
  for o = 1:rows(option_sets)
    [options, top_r, radius] = option_sets{o, :};
    want = reference(test, train, relevant_of, top_r, radius, 'stable');
    S = nearcodes_eval(test, train, test_labels, train_labels, options{:});
    state = check_all_fields(state, S, want, sprintf('m=%d n=%d nq=%d, options %d', m, n, nq, o));
  end
end
% Test codes equal to the training codes, and every code equal: a single
% tie group of all N codes at distance 0.
train = near_centres(uint8(randi([0 255], 8, 2)), 80);
labels = randi(3, 1, 80);
relevant_of = eval_relevance('classes', labels, labels);
want = reference(train, train, relevant_of, [1 10 80 100], [0 1 2], 'stable');
S = nearcodes_eval(train, train, labels, labels, 'TopR', [1 10 80 100], 'Radius', [0 1 2]);
state = check_all_fields(state, S, want, 'test codes equal to the training codes');
same = repmat(uint8([7; 200; 3]), 1, 40);
want = reference(same(:, 1:6), same, eval_relevance('classes', labels(1:6), labels(1:40)), ...
                 [1 7 40], 0, 'stable');
S = nearcodes_eval(same(:, 1:6), same, labels(1:6), labels(1:40), 'TopR', [1 7 40], 'Radius', 0);
state = check_all_fields(state, S, want, 'all codes equal');
state = end_group(state, 'code lengths, sizes, cutoffs and radii');

% ---- every label form ---------------------------------------------------------------
% Class labels of every real numeric class, the two arrays of different
% classes, rows and columns; negative and fractional labels; memberships of
% 1, 5 and 21 labels, logical and numeric; relevance logical and numeric,
% full and sparse.  The memberships of one label as a logical row stay
% memberships: a false entry shares nothing, where a numeric row of 0s and
% 1s is two classes.
state = start_group(state);
forms = {
  'classes',     {1:5, 'double', 'double'};
  'classes',     {1:5, 'single', 'double'};
  'classes',     {0:3, 'int8', 'uint8'};
  'classes',     {1:4, 'int16', 'uint16'};
  'classes',     {1:6, 'int32', 'uint32'};
  'classes',     {[1 2 2^40 3], 'int64', 'uint64'};
  'classes',     {[-3 -1 0 2.5], 'double', 'single'};
  'classes',     {1:3, 'uint8', 'double', true};
  'classes',     {[0 1], 'double', 'double'};
  'memberships', {1, 'logical'};
  'memberships', {5, 'logical'};
  'memberships', {21, 'logical'};
  'memberships', {5, 'double'};
  'memberships', {5, 'uint8'};
  'memberships', {3, 'single'};
  'full',        {'logical'};
  'full',        {'double'};
  'full',        {'single'};
  'sparse',      {'logical'};
  'sparse',      {'double'};
};
for m = [1 8 9]
  centres = uint8(randi([0 255], m, 4));
  train = near_centres(centres, 150);
  test = near_centres(centres, 12);
  for f = 1:rows(forms)
    [form, label_layout] = forms{f, :};
    [args, relevant_of] = label_args(form, columns(test), columns(train), label_layout);
    for ties = {'stable', 'average'}
      want = reference(test, train, relevant_of, [1 20 150 400], [0 2 Inf], ties{1});
      S = nearcodes_eval(test, train, args{:}, 'TopR', [1 20 150 400], 'Radius', [0 2 Inf], ...
                         'Ties', ties{1});
      state = check_all_fields(state, S, want, sprintf('m=%d, %s %s (%s), %s', m, form, ...
                                                       describe(args), strjoin(cellfun(@num2str, label_layout(2:end), 'UniformOutput', false), ' '), ...
                                                       ties{1}));
    end
  end
end
% A logical row of one label against the same values as double classes: the
% two forms must differ where two codes both lack the label.
a = [true false false];
b = [false false true true];
codes = uint8([1 2 3]);
S_sets = nearcodes_eval(codes, uint8([1 2 3 4]), a, b);
S_classes = nearcodes_eval(codes, uint8([1 2 3 4]), double(a), double(b));
state = check(state, isnan(S_sets.ap(2)) && ~isnan(S_classes.ap(2)), ...
              sprintf('logical row as memberships: ap %s, as classes %s', mat2str(S_sets.ap), ...
                      mat2str(S_classes.ap)));
state = end_group(state, 'label forms');

% ---- 'average' against every order of every tie group -------------------------------
% Small cases of a few distances, each tie group of up to 4 codes, so that
% every order of every group can be listed; cutoffs fall inside groups,
% between them and past N.  The closed form of eval_reference is held to the
% same enumeration, since the larger cases below lean on it.
state = start_group(state);
for trial = 1:12
  m = 1;
  n = randi([1 7]);
  nq = randi([1 3]);
  centres = uint8(randi([0 255], m, 2));
  train = flip_bits(centres(:, randi(2, 1, n)), randi([0 1], 1, n));
  test = flip_bits(centres(:, randi(2, 1, nq)), randi([0 1], 1, nq));
  test_labels = randi(2, 1, nq);
  train_labels = randi(2, 1, n);
  relevant_of = eval_relevance('classes', test_labels, train_labels);
  top_r = unique([1 randi(n, 1, 2) n n + 2]);
  want = enumerated_average(test, train, relevant_of, top_r);
  S = nearcodes_eval(test, train, test_labels, train_labels, 'TopR', top_r, 'Ties', 'average');
  closed = reference(test, train, relevant_of, top_r, 2, 'average');
  context = sprintf('trial %d, n=%d nq=%d, distances %s, relevant %s', trial, n, nq, ...
                    mat2str(table_distance(test, train, 1, bit_table())), ...
                    mat2str(relevant_of(1)));
  state = check_fields(state, S, want, ranking_fields(), ['enumerated, ' context]);
  state = check_fields(state, closed, want, ranking_fields(), ['the closed form, ' context]);
end
% Codes shaped like a real split (10 classes at 64 bits), every figure
% against the closed form; the radius figures equal under both rules.
[test, train, test_labels, train_labels] = eval_synthetic(8, 3000, 40, 10);
relevant_of = eval_relevance('classes', test_labels, train_labels);
want = reference(test, train, relevant_of, [100 1000 2999 5000], [0 2 5], 'average');
S = nearcodes_eval(test, train, test_labels, train_labels, 'TopR', [100 1000 2999 5000], ...
                   'Radius', [0 2 5], 'Ties', 'average');
state = check_all_fields(state, S, want, 'a split of 10 classes, average');
stable = nearcodes_eval(test, train, test_labels, train_labels, 'TopR', [100 1000 2999 5000], ...
                        'Radius', [0 2 5]);
state = check_fields(state, S, stable, {'no_relevant', 'top_r', 'radius', 'precision_within', ...
                                        'recall_within', 'retrieved_none', 'curve_precision', ...
                                        'curve_recall'}, 'radius figures under both tie rules');
[test, train, test_labels, train_labels] = eval_synthetic(16, 2000, 30, 21, true);
relevant_of = eval_relevance('memberships', test_labels, train_labels);
for ties = {'stable', 'average'}
  want = reference(test, train, relevant_of, [50 500], 2, ties{1});
  S = nearcodes_eval(test, train, test_labels, train_labels, 'TopR', [50 500], 'Ties', ties{1});
  state = check_all_fields(state, S, want, ['a split of 21 labels, 1 to 3 a code, ' ties{1}]);
end
state = end_group(state, 'average ties');

% ---- options --------------------------------------------------------------------------
% Names and values in any case and any order; a later pair of the same name
% overrides the earlier one; cutoffs and radii given as columns come back as
% they were given, in a row; the default radius is 2.
state = start_group(state);
[test, train, test_labels, train_labels] = eval_synthetic(4, 300, 8, 3);
relevant_of = eval_relevance('classes', test_labels, train_labels);
want_stable = reference(test, train, relevant_of, [10 40], [1 3], 'stable');
want_average = reference(test, train, relevant_of, [10 40], [1 3], 'average');
spellings = {
  {'TopR', [10 40], 'Radius', [1 3]},                          want_stable;
  {'topr', [10 40], 'RADIUS', [1 3], 'ties', 'STABLE'},        want_stable;
  {'Radius', [1; 3], 'Ties', 'Average', 'TOPR', [10; 40]},     want_average;
  {'tIeS', 'aVeRaGe', 'tOpR', [10 40], 'rAdIuS', [1 3]},       want_average;
  {'Ties', 'average', 'TopR', [10 40], 'Radius', [1 3], 'Ties', 'stable'}, want_stable;
  {'TopR', 7, 'TopR', [10 40], 'Radius', [1 3]},               want_stable;
};
for k = 1:rows(spellings)
  S = nearcodes_eval(test, train, test_labels, train_labels, spellings{k, 1}{:});
  state = check_all_fields(state, S, spellings{k, 2}, sprintf('options %d', k));
end
S = nearcodes_eval(test, train, test_labels, train_labels);
want = reference(test, train, relevant_of, [], 2, 'stable');
state = check_all_fields(state, S, want, 'no options: no cutoffs, radius 2');
state = check(state, isequal(size(S.top_r), [1 0]) && isequal(size(S.map_at_r), [1 0]), ...
              sprintf('no cutoffs: top_r %s, map_at_r %s', describe(S.top_r), describe(S.map_at_r)));
% The other mAP@R convention, from the fields, as the help gives it.
S = nearcodes_eval(test, train, test_labels, train_labels, 'TopR', 2);
want = reference(test, train, relevant_of, 2, 2, 'stable');
bits = bit_table();
kept = [];
for q = 1:columns(test)
  [~, order] = sort(table_distance(test, train, q, bits));
  ranked = relevant_of(q)(order(1:2));
  if any(ranked)
    kept(end + 1) = mean(cumsum(ranked)(ranked) ./ find(ranked));
  end
end
state = check(state, S.none_in_top_r > 0 && ...
              abs(S.map_at_r * columns(test) / (columns(test) - S.none_in_top_r) - mean(kept)) < 1e-12, ...
              sprintf('mAP@2 without the test codes of no hit: %g from S, %g by hand', ...
                      S.map_at_r * columns(test) / (columns(test) - S.none_in_top_r), mean(kept)));
state = end_group(state, 'options');

% ---- thread counts -----------------------------------------------------------------
% NEARCODES_THREADS is read anew by every call; many test codes go out in
% tiles, a few (one included) over runs of training codes, and each count
% must give the reference's answer.
state = start_group(state);
[test, train, test_labels, train_labels] = eval_synthetic(8, 20000, 64, 10);
relevant_of = eval_relevance('classes', test_labels, train_labels);
settings = {'1', '2', ''};
for ties = {'stable', 'average'}
  for nq = [1 3 64]
    want = reference(test(:, 1:nq), train, eval_relevance('classes', test_labels(1:nq), ...
                     train_labels), [10 5000], [1 2], ties{1});
    for s = 1:numel(settings)
      if isempty(settings{s})
        unsetenv('NEARCODES_THREADS');
      else
        setenv('NEARCODES_THREADS', settings{s});
      end
      S = nearcodes_eval(test(:, 1:nq), train, test_labels(1:nq), train_labels, ...
                         'TopR', [10 5000], 'Radius', [1 2], 'Ties', ties{1});
      state = check_all_fields(state, S, want, sprintf('nq=%d, %s, NEARCODES_THREADS="%s"', ...
                                                       nq, ties{1}, settings{s}));
    end
  end
end
restore_env('NEARCODES_THREADS', old_threads);
state = end_group(state, 'thread counts');

% ---- the README's example and packing recipe -----------------------------------------
% The example's figures as the README gives them, and codes packed by its
% recipe from bits, of a length that is no whole number of bytes, whose
% Hamming distances must be those of the bits.
state = start_group(state);
train = uint8([0 1 3 7 255]);
test = uint8([2 255]);
S = nearcodes_eval(test, train, [2 1], [1 1 2 2 1], 'TopR', 2);
state = check(state, max(abs([S.ap S.map S.map_at_r S.precision_within] - [0.5 0.7 0.6 0.75 0.75])) < 1e-12, ...
              sprintf('README example: ap %s, map %g, map_at_r %g, precision_within %g', ...
                      mat2str(S.ap), S.map, S.map_at_r, S.precision_within));
S = nearcodes_eval(test, train, [2 1], [1 1 2 2 1], 'Ties', 'average');
state = check(state, max(abs(S.ap - [2/3 0.7])) < 1e-12, ...
              sprintf('README example, average ties: ap %s', mat2str(S.ap)));
X = randn(5, 40);
W = randn(5, 21);
bits = (W' * X) > 0;
plain = bits;
bits(end + 1:8 * ceil(end / 8), :) = false;
codes = uint8(reshape(sum(reshape(bits, 8, []) .* 2 .^ (0:7)', 1), [], columns(bits)));
want = zeros(1, 40);
for j = 1:40
  want(j) = nnz(xor(plain(:, 1), plain(:, j)));
end
got = table_distance(codes, codes, 1, bit_table());
state = check(state, isa(codes, 'uint8') && isequal(size(codes), [3 40]) && isequal(got, want), ...
              sprintf('packed codes %s: distances %s, want %s', describe(codes), mat2str(got), mat2str(want)));
state = end_group(state, 'README example');

% ---- refusals, in the order they are checked -------------------------------------------
% Each row: requested outputs, inputs, the message.  The relevance form is
% the call whose fourth input is absent or text.
state = start_group(state);
v = uint8([1 2 3; 4 5 6]);
u = uint8(magic(5)(1:2, :));
tl = [1 2 3];
trl = [1 1 2 2 3];
r = true(5, 3);
cases = {
  0, {},                                'Three or more input arguments required.'
  1, {v},                               'Three or more input arguments required.'
  1, {v, u},                            'Three or more input arguments required.'
  2, {v, u, tl, trl},                   'One output argument required.'
  2, {double(v), u, r},                 'One output argument required.'
  1, {double(v), u, tl, trl},           'Test matrix must be uInt8'
  1, {logical(v), u, r},                'Test matrix must be uInt8'
  1, {v, int8(u), tl, trl},             'Training matrix must be uInt8'
  1, {v, {u}, r},                       'Training matrix must be uInt8'
  1, {v, u(1, :), tl, trl},             'Test and training matrices must have the same number of rows.'
  1, {zeros(0, 3, 'uint8'), u, tl, trl}, 'Test and training matrices must have the same number of rows.'
  1, {zeros(2^28, 0, 'uint8'), zeros(2^28, 0, 'uint8'), zeros(0, 0), zeros(1, 0)}, 'Codes must have at most 268435455 rows.'
  1, {zeros(0, 2^31, 'uint8'), zeros(0, 1, 'uint8'), tl, trl}, 'Test matrix must have at most 2147483647 columns.'
  1, {zeros(0, 1, 'uint8'), zeros(0, 2^32 + 1, 'uint8'), tl, trl}, 'Training matrix must have at most 2147483647 columns.'
  1, {v, u, {1, 2, 3}, trl},            'Test labels must be a real, full numeric or logical matrix.'
  1, {v, u, struct('a', {1, 2, 3}), trl}, 'Test labels must be a real, full numeric or logical matrix.'
  1, {v, u, complex(tl, 1), trl},       'Test labels must be a real, full numeric or logical matrix.'
  1, {v, u, sparse(tl), trl},           'Test labels must be a real, full numeric or logical matrix.'
  1, {v, u, 'abc', trl},                'Test labels must be a real, full numeric or logical matrix.'
  1, {v, u, tl, num2cell(trl)},         'Training labels must be a real, full numeric or logical matrix.'
  1, {v, u, tl, sparse(trl)},           'Training labels must be a real, full numeric or logical matrix.'
  1, {v, u, [1 2], trl},                'Test labels must have one element or one column for each test code.'
  1, {v, u, true(4, 2), true(4, 5)},    'Test labels must have one element or one column for each test code.'
  1, {v, u, tl, [1 2 3 4]},             'Training labels must have one element or one column for each training code.'
  1, {v, u, true(2, 3), true(2, 4)},    'Training labels must have one element or one column for each training code.'
  1, {v, u, tl, true(2, 5)},            'Test and training labels must both be class labels or both be memberships.'
  1, {v, u, true(1, 3), trl},           'Test and training labels must both be class labels or both be memberships.'
  1, {v, u, [1 2 3; 4 5 6], trl},       'Test and training labels must both be class labels or both be memberships.'
  1, {v, u, true(2, 3), true(3, 5)},    'Test and training memberships must have the same number of rows.'
  1, {v, u, [1 NaN 3], trl},            'Test labels must not be NaN.'
  1, {v, u, single([1 2 NaN]), trl},    'Test labels must not be NaN.'
  1, {v, u, tl, [1 1 NaN 2 3]},         'Training labels must not be NaN.'
  1, {v, u, [1 0 1; 0 NaN 1], [1 0 1 0 1; 0 1 0 1 0]}, 'Test labels must not be NaN.'
  1, {v, u, {r}},                       'Relevance must be a real numeric or logical matrix.'
  1, {v, u, complex(double(r), 1)},     'Relevance must be a real numeric or logical matrix.'
  1, {v, u, 'relevant', 'TopR', 1},     'Relevance must be a real numeric or logical matrix.'
  1, {v, u, true(3, 5)},                'Relevance must have one row for each training code and one column for each test code.'
  1, {v, u, true(5, 3, 2)},             'Relevance must be a real numeric or logical matrix.'
  1, {v, u, sparse(5, 4), 'Ties', 'average'}, 'Relevance must have one row for each training code and one column for each test code.'
  1, {v, u, [double(r(1:4, :)); NaN 0 1]}, 'Relevance must not be NaN.'
  1, {v, u, sparse([zeros(4, 3); 0 NaN 0])}, 'Relevance must not be NaN.'
  1, {v, u, tl, trl, 2, 1},             'Option names must be text: ''TopR'', ''Radius'' or ''Ties''.'
  1, {v, u, r, 'TopR', 1, {'Ties'}, 'stable'}, 'Option names must be text: ''TopR'', ''Radius'' or ''Ties''.'
  1, {v, u, tl, trl, 'Top', 1},         'Unknown option: the options are ''TopR'', ''Radius'' and ''Ties''.'
  1, {v, u, tl, trl, 'TopRTopRTopRTopRTopR', 1}, 'Unknown option: the options are ''TopR'', ''Radius'' and ''Ties''.'
  1, {v, u, r, 'Radius', 1, 'radii', 2}, 'Unknown option: the options are ''TopR'', ''Radius'' and ''Ties''.'
  1, {v, u, tl, trl, 'Bogus'},          'Unknown option: the options are ''TopR'', ''Radius'' and ''Ties''.'
  1, {v, u, tl, trl, 'TopR'},           'Every option name needs a value.'
  1, {v, u, r, 'Radius', 1, 'ties'},    'Every option name needs a value.'
  1, {v, u, tl, trl, 'TopR', 'all'},    'TopR must be a real, full double vector.'
  1, {v, u, tl, trl, 'TopR', int32(3)}, 'TopR must be a real, full double vector.'
  1, {v, u, tl, trl, 'TopR', single(3)}, 'TopR must be a real, full double vector.'
  1, {v, u, tl, trl, 'TopR', sparse(3)}, 'TopR must be a real, full double vector.'
  1, {v, u, tl, trl, 'TopR', [1 2; 3 4]}, 'TopR must be a real, full double vector.'
  1, {v, u, tl, trl, 'TopR', complex(3, 1)}, 'TopR must be a real, full double vector.'
  1, {v, u, tl, trl, 'TopR', 0},        'TopR must hold whole numbers of at least 1.'
  1, {v, u, tl, trl, 'TopR', [1 2.5]},  'TopR must hold whole numbers of at least 1.'
  1, {v, u, tl, trl, 'TopR', Inf},      'TopR must hold whole numbers of at least 1.'
  1, {v, u, tl, trl, 'TopR', NaN},      'TopR must hold whole numbers of at least 1.'
  1, {v, u, r, 'TopR', -1},             'TopR must hold whole numbers of at least 1.'
  1, {v, u, tl, trl, 'Radius', 'two'},  'Radius must be a real, full double vector.'
  1, {v, u, tl, trl, 'Radius', int8(2)}, 'Radius must be a real, full double vector.'
  1, {v, u, tl, trl, 'Radius', true},   'Radius must be a real, full double vector.'
  1, {v, u, tl, trl, 'Radius', -1},     'Radius must hold whole numbers of at least 0, or Inf.'
  1, {v, u, tl, trl, 'Radius', [0 0.5]}, 'Radius must hold whole numbers of at least 0, or Inf.'
  1, {v, u, tl, trl, 'Radius', NaN},    'Radius must hold whole numbers of at least 0, or Inf.'
  1, {v, u, tl, trl, 'Radius', -Inf},   'Radius must hold whole numbers of at least 0, or Inf.'
  1, {v, u, tl, trl, 'Ties', 'random'}, 'Ties must be ''stable'' or ''average''.'
  1, {v, u, tl, trl, 'Ties', 'stable '}, 'Ties must be ''stable'' or ''average''.'
  1, {v, u, tl, trl, 'Ties', 1},        'Ties must be ''stable'' or ''average''.'
  1, {v, u, r, 'TopR', 2, 'Ties', {'average'}}, 'Ties must be ''stable'' or ''average''.'
  1, {v, u, tl, trl, 'Ties', 'stable', 'TopR', 0}, 'TopR must hold whole numbers of at least 1.'
};
state = check_refusals(state, @nearcodes_eval, cases, 'case');
% What the refusals stand beside: the empty forms that are taken.
[message, filled] = call_outcome(@nearcodes_eval, 1, {v, u, tl, trl, 'TopR', [], 'Radius', []});
state = check(state, isempty(message) && filled, sprintf('empty cutoffs and radii: "%s"', message));
[message, filled] = call_outcome(@nearcodes_eval, 0, {v, u, r});
state = check(state, isempty(message), sprintf('no output asked for: "%s"', message));
state = end_group(state, 'refusals');

clear nearcodes_eval
finish_test(state, 'test_nearcodes_eval');
