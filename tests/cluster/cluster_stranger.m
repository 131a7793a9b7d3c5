% What make cluster-check tries from a machine that is not the client:
% connect to the servers without TLS, as anyone who reaches their ports
% could, and have each write a marker file named after its host name into
% NEARCODES_CLUSTER_MARKER_DIR.  cluster_check.sh runs it from the stranger's
% address, where the servers' rule must refuse it, and from the client's,
% where it must write both markers: the second run shows that the first one
% would have run code on the servers had the rule let it through.
% The environment names the servers (NEARCODES_CLUSTER_HOSTS) and the
% folder.  Prints "markers written" once every server has run the command;
% a refused connection ends in pconnect's error, so octave-cli exits
% non-zero.
1;

hosts = strsplit(getenv('NEARCODES_CLUSTER_HOSTS'), ' ');
marker_dir = getenv('NEARCODES_CLUSTER_MARKER_DIR');
pkg load parallel
conns = pconnect(hosts, struct('use_tls', false));
reval(sprintf('fclose(fopen(fullfile(''%s'', [gethostname() ''.marker'']), ''w''));', marker_dir), ...
      conns);
% A server runs its commands in order, so once it has answered this one it
% has run the one above.
for k = 1:numel(hosts)
  rfeval(@gethostname, 1, [], conns(k + 1));
end
sclose(conns);
printf('markers written\n');
