% The extensions inside Octave against what a user would write without them:
% bitgap against vectorised Octave code (bitxor, then a 256-entry table of
% set-bit counts), and a nearcodes query batch against a brute-force search
% with bitgap.  Each figure is the median of several runs; each ratio is
% taken from two timings of the same run, one after the other.  Every timed
% answer is checked; a wrong one ends the script in error(...), so
% octave-cli exits non-zero.
%
% Then a build of 10^5 codes in a fresh Octave, started without and with
% GLIBC_TUNABLES=glibc.malloc.hugetlb=1: Octave's mxCalloc is
% malloc and then memset, so the build's 8 GiB zero-fill is one page fault
% per 4 KiB page, or per 2 MiB page where glibc advises them.  Its ratio is
% that of the two medians.
%
% Run with `make bench-octave` (build/octave on the path).  Octave's mxCalloc
% fills the index's 8 GiB slot array eagerly: each build, its own and each
% child's, holds 8 GiB resident until it is cleared or the child exits, one
% at a time.  Run no other Octave nearcodes build beside it.
1;

function v = median_of(x)
  x = sort(x(:));
  n = numel(x);
  if mod(n, 2)
    v = x((n + 1) / 2);
  else
    v = (x(n / 2) + x(n / 2 + 1)) / 2;
  end
end

% The environment's glibc tunables without any hugetlb choice, so that a
% child started with them alone runs on 4 KiB pages, glibc's default, while
% the caller's other tunables still apply.
function tunables = tunables_without_hugetlb()
  entries = strsplit(getenv('GLIBC_TUNABLES'), ':');
  keep = cellfun(@(e) ~isempty(e) && ~strncmp(e, 'glibc.malloc.hugetlb=', 21), entries);
  tunables = strjoin(entries(keep), ':');
end

% Starts a fresh Octave (through the launcher given, '' for none) that times
% one build of n random 8-byte codes at radius 2, checks that each of its
% first 100 codes finds itself, and reports the seconds and how much of its
% memory sits on 2 MiB pages.
function [seconds, huge_mib] = child_build(launcher, octave_cli, extension_dir, n)
  script = [tempname() '.m'];
  fid = fopen(script, 'w');
  fprintf(fid, 'addpath(''%s'');\n', extension_dir);
  fprintf(fid, 'rand(''seed'', 11);\ntrain = uint8(randi([0 255], 8, %d));\n', n);
  fprintf(fid, 'tic; evalc(''ok = nearcodes(train, 2);''); seconds = toc;\n');
  fprintf(fid, 'rollup = fileread(''/proc/self/smaps_rollup'');\n');
  fprintf(fid, 'huge_kib = sscanf(regexp(rollup, ''AnonHugePages:\\s*(\\d+)'', ''tokens'', ''once''){1}, ''%%d'');\n');
  fprintf(fid, 'found = nearcodes(train(:, 1:100));\n');
  fprintf(fid, 'listed = arrayfun(@(q) any(found(:, q) == q), 1:100);\n');
  fprintf(fid, 'printf(''child build %%.6f s, %%d KiB on 2 MiB pages, ok %%d, found itself %%d\\n'', seconds, huge_kib, ok, all(listed));\n');
  fclose(fid);
  [status, output] = system(sprintf('%s "%s" --no-gui --norc --no-history --quiet "%s" 2>&1', ...
                                    launcher, octave_cli, script));
  delete(script);
  got = regexp(output, 'child build ([0-9.]+) s, (\d+) KiB on 2 MiB pages, ok (\d+), found itself (\d+)', ...
               'tokens', 'once');
  if status ~= 0 || isempty(got) || ~strcmp(got{3}, '1') || ~strcmp(got{4}, '1')
    error('bench_octave: the child build (launcher "%s") failed or was wrong: %s', launcher, output);
  end
  seconds = str2double(got{1});
  huge_mib = str2double(got{2}) / 1024;
end

function print_ratio(name, value)
  printf('ratio %s = %.2f\n', name, value);
end

function print_target(name, value, least)
  verdict = 'met';
  if value < least
    verdict = 'NOT MET';
  end
  printf('target %s >= %.2f: %s (%.2f)\n', name, least, verdict, value);
end

% Test codes near the training codes: most are training columns with 0 to
% max_flips bits flipped, one in ten a random code.
function test = near_codes(train, nq, max_flips)
  [m, n] = size(train);
  test = uint8(randi([0 255], m, nq));
  for q = 1:nq
    if rand() < 0.1
      continue;
    end
    code = train(:, randi(n));
    for b = randperm(8 * m, randi([0 max_flips]))
      byte = floor((b - 1) / 8) + 1;
      code(byte) = bitxor(code(byte), uint8(2 ^ mod(b - 1, 8)));
    end
    test(:, q) = code;
  end
end

runs = 5;
rand('seed', 7);
printf('machine: %s\n', strtrim(nthargout(2, @system, 'lscpu | sed -n "s/^Model name: *//p"')));

%% bitgap against the vectorised Octave code
m = 8;
n = 1000000;
codes = uint8(randi([0 255], m, n));
probe = codes(:, 1);
probe(1) = bitxor(probe(1), uint8(5));
ones_in = sum(dec2bin(0:255) == '1', 2)';

d = bitgap(probe, codes(:, 1:10));   % loads the extension
t_ext = zeros(1, runs);
t_oct = zeros(1, runs);
for k = 1:runs
  tic;
  d = bitgap(probe, codes);
  t_ext(k) = toc;
  tic;
  d_oct = sum(ones_in(double(bitxor(codes, repmat(probe, 1, n))) + 1), 1);
  t_oct(k) = toc;
  if ~isequal(d, d_oct)
    error('bench_octave: bitgap and the Octave code disagree (m=%d n=%d, run %d)', m, n, k);
  end
end
printf('\n== bitgap in Octave, m=%d n=%d: seconds per call, median of %d runs ==\n', m, n, runs);
printf('bitgap %.5f   vectorised Octave %.5f\n', median_of(t_ext), median_of(t_oct));
bitgap_ratio = median_of(t_oct ./ t_ext);
print_ratio(sprintf('octave_bitgap_m%d_n1e6_vs_vectorised', m), bitgap_ratio);

%% nearcodes query batch against a brute-force search with bitgap
m = 4;
n = 1000000;
radius = 2;
nq = 500;
train = uint8(randi([0 255], m, n));
test = near_codes(train, nq, radius + 1);

built = nearcodes(train, radius);
if ~isequal(built, int32(1))
  error('bench_octave: the nearcodes build did not return int32 1');
end
found = nearcodes(test(:, 1));   % first query after the build
t_ext = zeros(1, runs);
t_scan = zeros(1, runs);
for k = 1:runs
  tic;
  found = nearcodes(test);
  t_ext(k) = toc;
  tic;
  near = cell(1, nq);
  for q = 1:nq
    near{q} = find(bitgap(test(:, q), train) <= radius);
  end
  t_scan(k) = toc;
  for q = 1:nq
    column = found(:, q);
    listed = unique(column(column > 0))';
    full = column(end) ~= 0;
    if (~full && ~isequal(double(listed), near{q})) || (full && ~all(ismember(listed, near{q})))
      error('bench_octave: nearcodes and the bitgap scan disagree (m=%d n=%d r=%d, query %d)', ...
            m, n, radius, q);
    end
  end
end
clear nearcodes
printf('\n== nearcodes in Octave, m=%d n=%d r=%d, %d queries: seconds per batch, median of %d runs ==\n', ...
       m, n, radius, nq, runs);
printf('nearcodes %.5f   bitgap scan %.5f\n', median_of(t_ext), median_of(t_scan));
print_ratio(sprintf('octave_nearcodes_m%d_n1e6_r%d_vs_bitgap_scan', m, radius), median_of(t_scan ./ t_ext));

%% a build in a fresh Octave, on 4 KiB pages and on 2 MiB pages
% Back to back: each kind runs its children one after the other, the 2 MiB
% ones first (after this script's own build, on 2 MiB pages under make
% bench-octave), so that each build reuses memory that the build before it
% freed a moment ago.  After a pause: each child waits pause_seconds first,
% as a user's first build after a while does.  Where the kernel hands free
% memory back to a hypervisor (free page reporting in a VM, as here), the
% pause lets it go, and the build must fault it back in: here that cost a
% build on 2 MiB pages far more than one on 4 KiB pages.  Every child's
% seconds are printed.
pause_seconds = 20;
pause_runs = 3;
n = 100000;
extension_dir = fileparts(which('nearcodes'));
octave_cli = fullfile(OCTAVE_HOME(), 'bin', 'octave-cli');
with_huge_pages = sprintf('sh "%s"', fullfile(fileparts(mfilename('fullpath')), '..', 'tools', ...
                                               'with_huge_pages.sh'));
caller_tunables = getenv('GLIBC_TUNABLES');
plain_tunables = tunables_without_hugetlb();
t_plain = zeros(1, runs);
t_huge = zeros(1, runs);
mib_plain = zeros(1, runs);
mib_huge = zeros(1, runs);
t_plain_paused = zeros(1, pause_runs);
t_huge_paused = zeros(1, pause_runs);
unwind_protect
  if isempty(plain_tunables)
    unsetenv('GLIBC_TUNABLES');
  else
    setenv('GLIBC_TUNABLES', plain_tunables);
  end
  for k = 1:runs
    [t_huge(k), mib_huge(k)] = child_build(with_huge_pages, octave_cli, extension_dir, n);
  end
  for k = 1:runs
    [t_plain(k), mib_plain(k)] = child_build('', octave_cli, extension_dir, n);
  end
  for k = 1:pause_runs
    pause(pause_seconds);
    t_huge_paused(k) = child_build(with_huge_pages, octave_cli, extension_dir, n);
    pause(pause_seconds);
    t_plain_paused(k) = child_build('', octave_cli, extension_dir, n);
  end
unwind_protect_cleanup
  if isempty(caller_tunables)
    unsetenv('GLIBC_TUNABLES');
  else
    setenv('GLIBC_TUNABLES', caller_tunables);
  end
end_unwind_protect
printf('\n== nearcodes build in a fresh Octave, m=8 n=1e5 r=2: seconds, median of %d runs back to back ==\n', runs);
printf('4 KiB pages %.3f (%s)   GLIBC_TUNABLES=glibc.malloc.hugetlb=1 %.3f (%s)\n', ...
       median_of(t_plain), strtrim(sprintf('%.2f ', t_plain)), median_of(t_huge), ...
       strtrim(sprintf('%.2f ', t_huge)));
printf('on 2 MiB pages after the build: %.0f MiB without, %.0f MiB with (median)\n', ...
       median_of(mib_plain), median_of(mib_huge));
hugetlb_ratio = median_of(t_plain) / median_of(t_huge);
print_ratio('octave_build_n1e5_hugetlb_vs_plain', hugetlb_ratio);
printf('\n== the same build, each after a pause of %d s: seconds, median of %d runs ==\n', ...
       pause_seconds, pause_runs);
printf('4 KiB pages %.3f (%s)   GLIBC_TUNABLES=glibc.malloc.hugetlb=1 %.3f (%s)\n', ...
       median_of(t_plain_paused), strtrim(sprintf('%.2f ', t_plain_paused)), ...
       median_of(t_huge_paused), strtrim(sprintf('%.2f ', t_huge_paused)));
paused_ratio = median_of(t_plain_paused) / median_of(t_huge_paused);
print_ratio('octave_build_n1e5_hugetlb_vs_plain_after_pause', paused_ratio);

printf('\n== targets ==\n');
print_target('octave_bitgap_m8_n1e6_vs_vectorised', bitgap_ratio, 30);
print_target('octave_build_n1e5_hugetlb_vs_plain', hugetlb_ratio, 2);
if paused_ratio < 1
  printf('after a pause of %d s the build on 2 MiB pages is the slower one (%.2f)\n', ...
         pause_seconds, paused_ratio);
end
printf('\nall timed answers checked and right\n');

%% nearcodes_knn: the full ranking against the hand-written Octave way
% Every training code ranked for each test code (k = N), as a user writes it
% without the extension: the distance matrix from a bit-count table, summed
% in double (the widely copied uint8 sum saturates and so counts a 0xFF byte
% as 7 bits), or bitgap once per test code; then a stable sort of each
% column, so that equal distances stay in column order as nearcodes_knn lists
% them.  The faster of the two ways in each run is the peer.  The extension's
% first call after loading (its kernel trial included) is printed beside;
% the ratio pairs the warm timings of each run.
function [found, dist] = knn_by_table(test, train, ones_in)
  n = columns(train);
  nq = columns(test);
  d = zeros(n, nq);
  for b = 1:rows(train)
    d += ones_in(double(bitxor(repmat(train(b, :)', 1, nq), repmat(test(b, :), n, 1))) + 1);
  end
  [dist, found] = sort(d, 1);
end

function [found, dist] = knn_by_bitgap(test, train)
  n = columns(train);
  found = zeros(n, columns(test));
  dist = zeros(n, columns(test));
  for q = 1:columns(test)
    [dist(:, q), found(:, q)] = sort(bitgap(test(:, q), train)');
  end
end

knn_m = 8;
knn_n = 60000;
knn_nq = 1000;
knn_runs = 3;
knn_train = uint8(randi([0 255], knn_m, knn_n));
knn_test = uint8(randi([0 255], knn_m, knn_nq));
knn_ones = sum(dec2bin(0:255) == '1', 2)';
clear nearcodes_knn
tic;
[found, dist] = nearcodes_knn(knn_test, knn_train, knn_n);
t_first = toc;
t_knn = zeros(1, knn_runs);
t_table = zeros(1, knn_runs);
t_bitgap = zeros(1, knn_runs);
for r = 1:knn_runs
  tic;
  [found, dist] = nearcodes_knn(knn_test, knn_train, knn_n);
  t_knn(r) = toc;
  tic;
  [found_table, dist_table] = knn_by_table(knn_test, knn_train, knn_ones);
  t_table(r) = toc;
  tic;
  [found_bitgap, dist_bitgap] = knn_by_bitgap(knn_test, knn_train);
  t_bitgap(r) = toc;
  if ~isequal(found, int32(found_table)) || ~isequal(dist, dist_table) || ...
     ~isequal(found, int32(found_bitgap)) || ~isequal(dist, dist_bitgap)
    error('bench_octave: nearcodes_knn and the Octave ranking disagree (m=%d n=%d nq=%d, run %d)', ...
          knn_m, knn_n, knn_nq, r);
  end
  clear found_table dist_table found_bitgap dist_bitgap
end
clear found dist
printf('\n== nearcodes_knn in Octave, full ranking, m=%d n=%d, %d test codes: seconds, median of %d runs ==\n', ...
       knn_m, knn_n, knn_nq, knn_runs);
printf('nearcodes_knn %.5f (first call after loading %.5f)   table matrix + sort %.5f   bitgap + sort %.5f\n', ...
       median_of(t_knn), t_first, median_of(t_table), median_of(t_bitgap));
knn_ratio = median_of(min(t_table, t_bitgap) ./ t_knn);
print_ratio('knn_m8_n6e4_q1e3_full_vs_octave', knn_ratio);
print_ratio('knn_m8_n6e4_q1e3_full_first_vs_octave', median_of(min(t_table, t_bitgap)) / t_first);
print_target('knn_m8_n6e4_q1e3_full_vs_octave', knn_ratio, 20);
printf('nearcodes_knn answers checked and right\n');

%% nearcodes_eval: retrieval figures against the usual Octave loop
% A CIFAR-10-shaped split (10 classes, 59,000 training and 1,000 test codes
% of 64 bits, drawn by eval_synthetic), TopR 1000 and 5000 and radius 2.
% The peer is the loop a user writes: bitgap for each test code, a stable
% sort, cumsum down the ranked relevance, every figure of S from there
% (eval_reference).  Every timed answer is compared with the peer's field
% for field; the ratio pairs the timings of each run, the extension's
% first call after loading is printed beside.
addpath(fullfile(fileparts(mfilename('fullpath')), '..', 'tests', 'octave'));
eval_runs = 3;
rand('seed', 10);
[eval_test, eval_train, eval_test_labels, eval_train_labels] = eval_synthetic(8, 59000, 1000, 10);
eval_relevant = eval_relevance('classes', eval_test_labels, eval_train_labels);
eval_args = {eval_test, eval_train, eval_test_labels, eval_train_labels, 'TopR', [1000 5000], ...
             'Radius', 2};
clear nearcodes_eval
tic;
S = nearcodes_eval(eval_args{:});
t_first = toc;
t_eval = zeros(1, eval_runs);
t_loop = zeros(1, eval_runs);
for r = 1:eval_runs
  tic;
  S = nearcodes_eval(eval_args{:});
  t_eval(r) = toc;
  tic;
  want = eval_reference(eval_test, eval_train, eval_relevant, [1000 5000], 2, 'stable');
  t_loop(r) = toc;
  for name = fieldnames(want)'
    got = S.(name{1});
    expected = want.(name{1});
    same = isequal(size(got), size(expected)) && isequal(isnan(got), isnan(expected)) && ...
           all(abs(got(~isnan(expected)) - expected(~isnan(expected))) <= 1e-12);
    if ~same
      error('bench_octave: nearcodes_eval and the Octave loop disagree on %s (run %d)', name{1}, r);
    end
  end
end
printf('\n== nearcodes_eval in Octave, m=8 n=59000, 1000 test codes, 10 classes: seconds, median of %d runs ==\n', ...
       eval_runs);
printf('nearcodes_eval %.5f (first call after loading %.5f)   bitgap + sort + cumsum loop %.5f\n', ...
       median_of(t_eval), t_first, median_of(t_loop));
printf('mAP %.4f, mAP@1000 %.4f, precision within radius 2 %.4f\n', S.map, S.map_at_r(1), ...
       S.precision_within);
eval_ratio = median_of(t_loop ./ t_eval);
print_ratio('eval_m8_n59000_q1000_c10_vs_octave', eval_ratio);
print_ratio('eval_m8_n59000_q1000_c10_first_vs_octave', median_of(t_loop) / t_first);
print_target('eval_m8_n59000_q1000_c10_vs_octave', eval_ratio, 100);
printf('nearcodes_eval answers checked and right\n');
