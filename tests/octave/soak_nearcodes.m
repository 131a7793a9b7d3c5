% Soak of nearcodes in one Octave process: 20 build/query/clear cycles over
% code lengths 0 to 8 and radii 0 to 4.  Each query is checked against a
% brute-force search, and after every clear the resident size must be back
% within 64 MiB of where it started.  Every build fills an 8 GiB slot array:
% run it through `make soak`, which holds the slot-array lock.
1;

function kib = resident_kib()
  text = fileread('/proc/self/status');
  kib = str2double(regexp(text, 'VmRSS:\s*(\d+)', 'tokens', 'once'){1});
end

% Bit numbers (0-based, bit t of byte b is 8b + t) set in a column of bytes.
function numbers = set_bit_numbers(bytes)
  [t, b] = find(bitget(repmat(double(bytes(:)'), 8, 1), repmat((1:8)', 1, numel(bytes))));
  numbers = sort(8 * (b - 1) + (t - 1))';
end

% The column a query must return for one test code: every training column at
% each mask-table position whose mask turns the test code into it (the zero
% mask at 0; an r-tuple of bit numbers, first outermost, at 1 + its digits
% in base bits), in position order, the highest column first at one
% position, cut at 1000.
function column = reference_column(train, r, code)
  m = rows(train);
  bits = 8 * m;
  with_table = bits >= 1 && r >= 1 && r <= 3;
  width = max(m, numel(code));
  padded_train = zeros(width, columns(train), 'uint8');
  padded_train(1:m, :) = train;
  padded_code = zeros(width, 1, 'uint8');
  padded_code(1:numel(code)) = code;
  differ = bitxor(padded_train, repmat(padded_code, 1, columns(train)));
  if width == 0
    counts = zeros(1, columns(train));
  else
    per_byte = sum(bitget(repmat(differ(:)', 8, 1), repmat((1:8)', 1, numel(differ))), 1);
    counts = sum(reshape(per_byte, width, []), 1);
  end
  zero = find(counts == 0);
  hits = [zeros(numel(zero), 1), -zero(:)];  % position, -column
  if with_table
    near = find(counts >= 1 & counts <= r);
    % Equal training codes share their positions: each distinct difference once.
    [distinct, ~, which] = unique(differ(:, near)', 'rows');
    for u = 1:rows(distinct)
      numbers = set_bit_numbers(distinct(u, :));
      if any(numbers >= bits)
        continue;  % a test byte past the training code's length is not 0
      end
      s = numel(numbers);
      positions = [];
      for k = 0:(s ^ r - 1)
        tuple = numbers(mod(floor(k ./ s .^ (0:r - 1)), s) + 1);
        if numel(unique(tuple)) == s
          positions(end + 1) = 1 + polyval(tuple, bits);
        end
      end
      cols = near(which == u);
      hits = [hits; kron(positions(:), ones(numel(cols), 1)), ...
                    repmat(-cols(:), numel(positions), 1)];
    end
  end
  hits = sortrows(hits);
  column = zeros(1000, 1, 'int32');
  kept = min(rows(hits), 1000);
  column(1:kept) = -hits(1:kept, 2);
end

rand('seed', 7);
randn('seed', 7);
cycles = 20;
train_count = 2000;
limit_kib = 64 * 1024;

try
  nearcodes();   % loads the library; refused
catch
end
start_kib = resident_kib();
printf('soak: start VmRSS %d MiB\n', round(start_kib / 1024));
printf('cycle  bytes  radius  matches  built MiB  cleared MiB  over start MiB  build s\n');

for cycle = 0:cycles - 1
  m = mod(cycle, 9);
  radius = mod(cycle, 5);
  % Bytes of 0 to 3: many codes within a few bits of each other.
  train = uint8(floor(4 * rand(m, train_count)));
  picked = train(:, 1:40);
  for q = 1:columns(picked)
    for f = 1:mod(q, 4)
      if m > 0
        b = 1 + floor(m * rand());
        picked(b, q) = bitxor(picked(b, q), uint8(2 ^ floor(8 * rand())));
      end
    end
  end
  test = [picked, uint8(floor(256 * rand(m, 10)))];

  started = tic;
  ok = nearcodes(train, radius);
  build_seconds = toc(started);
  if ok ~= int32(1)
    error('soak: cycle %d: the build returned %d', cycle, ok);
  end
  built_kib = resident_kib();
  found = nearcodes(test);
  if ~isequal(size(found), [1000, columns(test)]) || ~isa(found, 'int32')
    error('soak: cycle %d: result of class %s, %d x %d', cycle, class(found), rows(found), ...
          columns(found));
  end
  matches = 0;
  for q = 1:columns(test)
    want = reference_column(train, radius, test(:, q));
    if ~isequal(found(:, q), want)
      row = find(found(:, q) ~= want, 1);
      error('soak: cycle %d, code length %d, radius %d, test column %d, row %d: %d, not %d', ...
            cycle, m, radius, q, row, found(row, q), want(row));
    end
    matches += nnz(want);
  end
  clear nearcodes
  cleared_kib = resident_kib();
  printf('%5d  %5d  %6d  %7d  %9d  %11d  %14d  %7.1f\n', cycle + 1, m, radius, matches, ...
         round(built_kib / 1024), round(cleared_kib / 1024), ...
         round((cleared_kib - start_kib) / 1024), build_seconds);
  if cleared_kib - start_kib > limit_kib
    error('soak: cycle %d: VmRSS %d KiB after the clear, %d KiB over the start', cycle, ...
          cleared_kib, cleared_kib - start_kib);
  end
end
printf('soak: %d cycles, every result as the reference, VmRSS back within 64 MiB each time\n', ...
       cycles);
