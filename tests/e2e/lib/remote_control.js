// A stand-in for the web map's remote-control service: records every handshake and message.
import { WebSocketServer } from 'ws';

export async function startRemoteControl() {
  const server = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  await new Promise((resolve) => server.on('listening', resolve));
  const handshakes = [];
  const messages = [];
  const sockets = new Set();
  server.on('connection', (socket, request) => {
    handshakes.push({ url: request.url, origin: request.headers.origin, userAgent: request.headers['user-agent'] });
    sockets.add(socket);
    socket.on('message', (data) => messages.push(data.toString()));
    socket.on('close', () => sockets.delete(socket));
  });
  return {
    url: `ws://127.0.0.1:${server.address().port}/`,
    handshakes,
    messages,
    send(text) { sockets.forEach((s) => s.send(text)); },
    close() {
      sockets.forEach((s) => s.terminate());
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

// Polls until `predicate` holds or the time runs out.
export async function waitFor(predicate, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (await predicate()) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`timed out waiting for ${what}`);
}
