% Run by test_memory_bound.m in an Octave of its own, started inside a
% memory cgroup limited to 2 GiB: each call's outcome on a line of its own,
% which the test then reads.  Nothing is checked here; an Octave that the
% kernel ends leaves lines missing.
1;
rand('seed', 25);
train = uint8(floor(256 * rand(8, 1000)));
test = uint8(floor(256 * rand(8, 1)));
% 250000000 rows of found and dist: 3.0 GB.
printf('knn: %s\n', call_outcome(@nearcodes_knn, 2, {test, train, 250000000}));
printf('next call: %d distances\n', numel(bitgap(test, train)));
printf('build: %s\n', call_outcome(@nearcodes, 1, {train, 1}));
% A query would refuse two inputs: the refused build left the next call a build.
printf('build again: %s\n', call_outcome(@nearcodes, 1, {train, 1}));
[found, dist] = nearcodes_knn(test, train, 3);
printf('next call: %d nearest\n', numel(found));
