% Runs the README's examples of bitgap, nearcodes, nearcodes_knn and
% nearcodes_eval and the
% example of nearcodes_merge's help, and checks their answers, after checking that the
% path reaches every compiled file in folder: the files under test are the
% ones the caller installed or built there.  Builds one index (an 8 GiB slot
% array in Octave) and releases it; the merge's example needs none.
function state = check_readme_examples(state, folder)
  for name = {'bitgap', 'nearcodes', 'nearcodes_merge', 'nearcodes_knn', 'nearcodes_eval'}
    want = fullfile(folder, [name{1} '.' mexext()]);
    got = which(name{1});
    state = check(state, exist(want, 'file') && strcmp(canonicalize_file_name(got), ...
                                                       canonicalize_file_name(want)), ...
                  sprintf('which %s gives "%s", want "%s"', name{1}, got, want));
  end

  d = bitgap(uint8([15; 0]), uint8([15 240 255; 0 0 255]));
  state = check(state, isa(d, 'double') && isequal(d, [0 8 12]), ...
                sprintf('bitgap example gave %s %s', describe(d), mat2str(d)));

  printed = evalc('ok = nearcodes(uint8([0 1 0 3]), 1);');
  state = check(state, isa(ok, 'int32') && isequal(ok, int32(1)), ...
                sprintf('nearcodes build returned %s', describe(ok)));
  state = check(state, strncmp(printed, "Creating hash table....\n", 24), ...
                ['nearcodes build printed: ', printed]);
  found = nearcodes(uint8([0 2]));
  want = zeros(1000, 2, 'int32');
  want(1:3, :) = [3 4; 1 3; 2 1];
  state = check(state, isa(found, 'int32') && isequal(found, want), ...
                sprintf('nearcodes example gave %s, rows 1 to 4 %s', describe(found), ...
                        mat2str(found(1:min(end, 4), :))));
  printed = evalc('clear nearcodes');
  state = check(state, ~isempty(strfind(printed, 'Destroying hash table...done')), ...
                ['clear nearcodes printed: "', printed, '"']);

  % The two shards of the same four codes, answered as their indexes would.
  test = uint8([0 2]);
  shards = {uint8([0 1]), uint8([0 3])};
  a = zeros(1000, 2, 'int32'); a(1:2, 1) = [1; 2]; a(1, 2) = 1;
  b = zeros(1000, 2, 'int32'); b(1, 1) = 1; b(1:2, 2) = [2; 1];
  answers = {a, b};
  parts = cell(1, 2);
  for k = 1:2
    f = answers{k};
    codes = zeros(1, numel(f), 'uint8');
    codes(f > 0) = shards{k}(f(f > 0));
    parts{k} = struct('found', f, 'codes', codes, 'first', 2 * (k - 1));
  end
  merged = nearcodes_merge(test, 1, parts);
  state = check(state, isa(merged, 'int32') && isequal(merged, want), ...
                sprintf('nearcodes_merge example gave %s, rows 1 to 4 %s', describe(merged), ...
                        mat2str(merged(1:min(end, 4), :))));

  train = uint8([0 1 3 7 255]);
  [found, dist] = nearcodes_knn(uint8([2 255]), train, 3);
  state = check(state, isa(found, 'int32') && isequal(found, int32([1 5; 3 4; 2 3])) ...
                       && isa(dist, 'double') && isequal(dist, [1 0; 1 5; 2 6]), ...
                sprintf('nearcodes_knn example gave %s %s, %s %s', describe(found), mat2str(found), ...
                        describe(dist), mat2str(dist)));
  [found, dist] = nearcodes_knn(uint8([2 255]), train, 3, 1);
  state = check(state, isequal(found, int32([1 5; 3 0; 0 0])) ...
                       && isequal(dist, [1 0; 1 Inf; Inf Inf]), ...
                sprintf('nearcodes_knn example at radius 1 gave %s, %s', mat2str(found), mat2str(dist)));

  S = nearcodes_eval(uint8([2 255]), train, [2 1], [1 1 2 2 1], 'TopR', 2);
  state = check(state, isstruct(S) && max(abs([S.ap S.map S.map_at_r S.precision_within] ...
                                              - [0.5 0.7 0.6 0.75 0.75])) < 1e-12, ...
                sprintf('nearcodes_eval example gave ap %s, map %g, map_at_r %g, precision_within %g', ...
                        mat2str(S.ap), S.map, S.map_at_r, S.precision_within));
end
