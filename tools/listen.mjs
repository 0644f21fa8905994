// Shared by the local test servers (update server, feedback server).

function formatHost(host) {
  return host.includes(':') ? `[${host}]` : host;
}

/**
 * Starts `server` listening on host:port (0 picks a free port); resolves, once
 * it accepts connections, with its origin such as "http://127.0.0.1:27801".
 */
export async function listenOn(server, port, host) {
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      server.off('error', reject);
      resolve();
    });
  });
  return `http://${formatHost(host)}:${server.address().port}`;
}
