% bitgap inside Octave: distances, edge shapes, every refusal and its message,
% and a seeded random comparison against a bit-by-bit count done here.
% Prints one line per group, then "N passed, 0 failed"; ends in error(...)
% when any check failed, so octave-cli exits non-zero.
1;

% Distance of every column of matrix to the vector's first column: the set
% bits of each byte value counted one bit position at a time, then looked
% up for every byte, so that rows of millions of columns are quick.
function d = reference_distance(vector, matrix)
  [m, n] = size(matrix);
  code = vector(1:m);
  bits = zeros(1, 256);
  for b = 0:7
    bits = bits + bitand(bitshift(0:255, -b), 1);
  end
  x = bitxor(matrix, repmat(code(:), 1, n));
  d = zeros(1, n);
  if m > 0
    d = sum(reshape(bits(double(x) + 1), m, n), 1);
  end
end

state = struct('passed', 0, 'failed', 0, 'group_failed', 0, 'group_passed_before', 0);

% ---- the worked example ---------------------------------------------------
state = start_group(state);
d = bitgap(uint8([15; 0]), uint8([15 240 255; 0 0 255]));
state = check(state, isequal(d, [0 8 12]), sprintf('worked example gave %s', mat2str(d)));
state = check(state, strcmp(class(d), 'double') && isreal(d) && isequal(size(d), [1 3]), ...
              sprintf('worked example result is %s', describe(d)));
state = end_group(state, 'worked example');

% ---- equal and complement -------------------------------------------------
state = start_group(state);
rand('seed', 11);
for m = [1 2 3 4 5 8 13 16 32 33 100]
  v = uint8(floor(rand(m, 1) * 256));
  d = bitgap(v, [v, bitcmp(v), v]);
  state = check(state, isequal(d, [0, 8 * m, 0]), ...
                sprintf('M=%d: equal/complement/equal gave %s', m, mat2str(d)));
end
state = end_group(state, 'equal and complement');

% ---- edge shapes ------------------------------------------------------------
state = start_group(state);
d = bitgap(uint8(zeros(5, 1)), uint8(zeros(5, 0)));
state = check(state, strcmp(class(d), 'double') && isequal(size(d), [1 0]), ...
              sprintf('N=0 gave %s', describe(d)));
d = bitgap(uint8(zeros(5, 0)), uint8(zeros(5, 0)));
state = check(state, isequal(size(d), [1 0]), sprintf('M x 0 vector, N=0 gave %s', describe(d)));
d = bitgap(uint8(zeros(0, 0)), uint8(zeros(0, 7)));
state = check(state, isequal(d, zeros(1, 7)), sprintf('M=0 gave %s', mat2str(d)));
d = bitgap(uint8(zeros(0, 3)), uint8(zeros(0, 4)));
state = check(state, isequal(d, zeros(1, 4)), sprintf('M=0, 0x3 vector gave %s', mat2str(d)));

matrix = uint8([1 2 3; 200 100 50; 7 7 7]);
vector = uint8([1 255 0; 200 255 0; 7 255 0]);
d1 = bitgap(vector, matrix);
vector(:, 2:3) = 0;
d2 = bitgap(vector, matrix);
state = check(state, isequal(d1, d2) && isequal(d1, reference_distance(vector(:, 1), matrix)), ...
              sprintf('later vector columns changed the result: %s vs %s', mat2str(d1), mat2str(d2)));

[message, filled] = call_outcome(@bitgap, 1, {uint8([1 2 3]), uint8([1; 2; 3])});
state = check(state, strcmp(message, 'Dimension mismatch btw. matrix and vector') && ~filled, ...
              sprintf('1 x 3 vector with 3-row matrix: "%s"', message));
d = bitgap(uint8([5 255 255 255]), uint8([5 4 255 0]));
state = check(state, isequal(d, [0 1 6 2]), sprintf('M=1, 1 x 4 vector gave %s', mat2str(d)));
d = bitgap(uint8(129), uint8([129 1 128 0]));
state = check(state, isequal(d, [0 1 1 2]), sprintf('M=1, scalar vector gave %s', mat2str(d)));

[message, filled] = call_outcome(@bitgap, 1, {uint8(zeros(3, 0)), uint8(zeros(3, 2))});
state = check(state, strcmp(message, 'At least one vector column required.') && ~filled, ...
              sprintf('3 x 0 vector with two columns: "%s"', message));
state = end_group(state, 'edge shapes');

% ---- refusals, in the order they are checked ---------------------------------
state = start_group(state);
u3 = uint8([1; 2; 3]);
u33 = uint8(magic(3));
u2 = uint8([1; 2]);
cases = {
  % outputs, inputs, message
  1, {},                          'Two input arguments required.'
  0, {},                          'Two input arguments required.'
  1, {u3},                        'Two input arguments required.'
  0, {u3},                        'Two input arguments required.'
  2, {u3},                        'Two input arguments required.'
  1, {u3, u33, u3},               'Two input arguments required.'
  2, {u3, u33, u3},               'Two input arguments required.'
  1, {1, 2, 3},                   'Two input arguments required.'
  0, {u3, u33},                   'One output argument rqeuired.'
  2, {u3, u33},                   'One output argument rqeuired.'
  0, {1, 2},                      'One output argument rqeuired.'
  2, {u2, u33},                   'One output argument rqeuired.'
  1, {u3, double(u33)},           'Matrix must be uInt8'
  1, {double(u3), double(u33)},   'Matrix must be uInt8'
  1, {double(u2), int8(u33)},     'Matrix must be uInt8'
  1, {u3, single(u33)},           'Matrix must be uInt8'
  1, {u3, complex(double(u33), 1)}, 'Matrix must be uInt8'
  1, {u2, int8(u33)},             'Matrix must be uInt8'
  1, {double(u3), u33},           'Vector must be uInt8'
  1, {int8(u3), u33},             'Vector must be uInt8'
  1, {single(u3), u33},           'Vector must be uInt8'
  1, {complex(double(u3), 2), u33}, 'Vector must be uInt8'
  1, {double(u2), u33},           'Vector must be uInt8'
  1, {int8([1 2 3 4]), u33},      'Vector must be uInt8'
  1, {u2, u33},                   'Dimension mismatch btw. matrix and vector'
  1, {uint8([1 2 3]), u33},       'Dimension mismatch btw. matrix and vector'
  1, {uint8(zeros(0, 1)), u33},   'Dimension mismatch btw. matrix and vector'
  1, {uint8(zeros(4, 0)), uint8(zeros(3, 0))}, 'Dimension mismatch btw. matrix and vector'
  1, {zeros(2^32 + 1, 0, 'uint8'), uint8(1)}, 'Dimension mismatch btw. matrix and vector'
  1, {u2, zeros(2^32 + 2, 0, 'uint8')}, 'Dimension mismatch btw. matrix and vector'
  1, {zeros(2^31, 0, 'uint8'), zeros(2^31, 0, 'uint8')}, 'Matrix must have at most 2147483647 rows.'
  1, {zeros(0, 0, 'uint8'), zeros(0, 2^32 + 3, 'uint8')}, 'Matrix must have at most 2147483647 columns.'
  1, {zeros(0, 0, 'uint8'), zeros(0, 2^31, 'uint8')}, 'Matrix must have at most 2147483647 columns.'
  1, {uint8(zeros(3, 0)), u33},   'At least one vector column required.'
  1, {uint8(zeros(1, 0)), uint8([1 2])}, 'At least one vector column required.'
};
state = check_refusals(state, @bitgap, cases, 'case');
state = end_group(state, 'refusals');

% ---- random codes against the bit-by-bit count ---------------------------
state = start_group(state);
rand('seed', 20240611);
for m = 0:40
  for n = [0 1 2 3 7 64 1001]
    vector = uint8(floor(rand(m, 1 + mod(m, 3)) * 256));
    matrix = uint8(floor(rand(m, n) * 256));
    d = bitgap(vector, matrix);
    expected = reference_distance(vector, matrix);
    ok = isequal(size(d), [1 n]) && isequal(d, expected);
    context = sprintf('M=%d N=%d: result %s', m, n, describe(d));
    if ~ok && isequal(size(d), [1 n])
      bad = find(d ~= expected, 1);
      context = sprintf('M=%d N=%d: column %d gave %g, expected %g', m, n, bad, d(bad), expected(bad));
    end
    state = check(state, ok, context);
  end
end
for m = [64 100 255 1000]
  vector = uint8(floor(rand(m, 1) * 256));
  matrix = uint8(floor(rand(m, 37) * 256));
  d = bitgap(vector, matrix);
  state = check(state, isequal(d, reference_distance(vector, matrix)), sprintf('M=%d N=37 differs', m));
end
state = end_group(state, 'random codes');

% ---- threads ------------------------------------------------------------------
% A row of several million columns (over the 24 MiB of codes and row from
% which a row Octave has filled is counted on threads) is counted on as many
% threads as NEARCODES_THREADS allows, read anew by every call: three give
% exactly what one gives, and so do the default and an ignored value.
state = start_group(state);
old_threads = getenv('NEARCODES_THREADS');
rand('seed', 20240921);
for shape = [8 3000001; 4 2500003; 13 1500007]'
  m = shape(1);
  n = shape(2);
  vector = uint8(floor(rand(m, 1) * 256));
  % A random block repeated: every column still differs from its neighbours,
  % and drawing a few million columns afresh would take seconds.
  block = uint8(floor(rand(m, 100003) * 256));
  matrix = repmat(block, 1, ceil(n / 100003));
  matrix = matrix(:, 1:n);
  setenv('NEARCODES_THREADS', '1');
  d1 = bitgap(vector, matrix);
  state = check(state, isequal(d1, reference_distance(vector, matrix)), ...
                sprintf('M=%d N=%d on one thread differs from the bit-by-bit count', m, n));
  for setting = {'3', '7', 'abc'}
    setenv('NEARCODES_THREADS', setting{1});
    d = bitgap(vector, matrix);
    state = check(state, isequal(d, d1), sprintf('M=%d N=%d: NEARCODES_THREADS=%s differs from 1', ...
                                                  m, n, setting{1}));
  end
  unsetenv('NEARCODES_THREADS');
  d = bitgap(vector, matrix);
  state = check(state, isequal(d, d1), sprintf('M=%d N=%d: NEARCODES_THREADS unset differs from 1', m, n));
end
restore_env('NEARCODES_THREADS', old_threads);
clear vector matrix block d d1
state = end_group(state, 'threads');

clear bitgap
finish_test(state, 'test_bitgap');
