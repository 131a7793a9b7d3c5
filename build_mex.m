function build_mex(out_dir)
%BUILD_MEX  Build the bitgap, nearcodes, nearcodes_merge, nearcodes_knn and nearcodes_eval extensions from the MATLAB or Octave prompt.
%   BUILD_MEX builds all five into the folder build-mex beside this file.
%   BUILD_MEX(DIR) builds them into DIR, created if need be, and copies
%   their help files beside them; add DIR to the path to use them.
%
%   It uses the host's own mex command and a C++ compiler set up for it
%   (in MATLAB, mex -setup C++ once). In MATLAB: the 32-bit-compatible
%   array API (-compatibleArrayDims) and the linker version script
%   host/mex_exports.map, giving NAME.mexa64 for each. In Octave: mex, which
%   is mkoctfile --mex, with HOST_OCTAVE defined, giving NAME.mex. Clear the
%   extensions before building into a folder they were loaded from.
%
%   See also BITGAP, NEARCODES, NEARCODES_MERGE, NEARCODES_KNN, NEARCODES_EVAL.

  root = fileparts(mfilename('fullpath'));
  if nargin < 1
    out_dir = fullfile(root, 'build-mex');
  end
  if ~exist(out_dir, 'dir')
    [ok, message] = mkdir(out_dir);
    if ~ok
      error('build_mex:folder', 'build_mex: cannot create %s: %s', out_dir, message);
    end
  end

  host = fullfile(root, 'host');
  in_octave = exist('OCTAVE_VERSION', 'builtin') ~= 0;
  names = {'bitgap', 'nearcodes', 'nearcodes_merge', 'nearcodes_knn', 'nearcodes_eval'};
  for k = 1:numel(names)
    name = names{k};
    sources = extension_sources(root, name);
    if in_octave
      build_for_octave(name, sources, host, out_dir);
    else
      build_for_matlab(name, sources, host, out_dir);
    end
    help_file = fullfile(root, name, [name '.m']);
    [ok, message] = copyfile(help_file, out_dir);
    if ~ok
      error('build_mex:help', 'build_mex: cannot copy %s: %s', help_file, message);
    end
  end
  fprintf('build_mex: %s are in %s\n', strjoin(names, ', '), out_dir);
end

% Every C and C++ source in the extension's folder is part of it, and so
% is every source that its file shared_sources lists (one a line, from the
% top of the checkout; # starts a comment); the version stamp of host/ is
% compiled into each.
function sources = extension_sources(root, name)
  folder = fullfile(root, name);
  listing = [dir(fullfile(folder, '*.cpp')); dir(fullfile(folder, '*.c'))];
  sources = cell(1, numel(listing));
  for k = 1:numel(listing)
    sources{k} = fullfile(folder, listing(k).name);
  end
  shared_list = fullfile(folder, 'shared_sources');
  if exist(shared_list, 'file')
    lines = strtrim(strsplit(fileread(shared_list), sprintf('\n')));
    for k = 1:numel(lines)
      if ~isempty(lines{k}) && lines{k}(1) ~= '#'
        sources{end + 1} = fullfile(root, lines{k});
      end
    end
  end
  sources{end + 1} = fullfile(root, 'host', 'mex_version.c');
end

% The same flags as the CMake build for MATLAB: only mexFunction and
% mexVersion exported under the node MEX, the file's own name as its soname,
% libmx, libmex and libmat all needed, no GNU-unique symbols (the library
% must unload, or the index could never be released).
function build_for_matlab(name, sources, host, out_dir)
  map = fullfile(host, 'mex_exports.map');
  export = ['-Wl,--version-script,' map];
  mex('-compatibleArrayDims', '-outdir', out_dir, '-output', name, ['-I' host], ...
      'CFLAGS=$CFLAGS -fexceptions', 'CXXFLAGS=$CXXFLAGS -fexceptions -fno-gnu-unique', ...
      ['LINKEXPORT=' export], ['LINKEXPORTVER=' export], ...
      ['LDFLAGS=$LDFLAGS -Wl,--no-as-needed -Wl,-soname,' name '.mexa64'], ...
      sources{:}, '-lpthread');
end

% mkoctfile takes compiler options it has no flag for from CXXFLAGS, so the
% variable is set for the call and put back after it.
function build_for_octave(name, sources, host, out_dir)
  map = fullfile(host, 'mex_exports.map');
  saved = getenv('CXXFLAGS');
  setenv('CXXFLAGS', [strtrim(mkoctfile('-p', 'CXXFLAGS')) ' -fno-gnu-unique']);
  try
    mex('-DHOST_OCTAVE', ['-I' host], '-o', fullfile(out_dir, [name '.mex']), sources{:}, ...
        ['-Wl,--version-script=' map], ['-Wl,-soname,' name '.mex'], '-Wl,--no-undefined', ...
        ['-L' strtrim(mkoctfile('-p', 'OCTLIBDIR'))], '-loctinterp', '-loctave');
  catch err
    restore_cxxflags(saved);
    rethrow(err);
  end
  restore_cxxflags(saved);
end

% An unset CXXFLAGS must stay unset: set but empty, it would take away the
% optimisation of every later mkoctfile call of the session.
function restore_cxxflags(saved)
  if isempty(saved)
    unsetenv('CXXFLAGS');
  else
    setenv('CXXFLAGS', saved);
  end
end
