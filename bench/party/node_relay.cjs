// Baseline for bench/party: the same fan-out as the party server in plain Node `ws`.
const { WebSocketServer } = require('ws');
const server = new WebSocketServer({ host: '0.0.0.0', port: Number(process.argv[2] || 0), path: '/party' });
const parties = new Map(); // code -> Map(socket -> {remoteId, displayName})
server.on('listening', () => console.log(`PORT ${server.address().port}`));
server.on('connection', (socket) => {
  let code = null;
  const fanOut = (type, data) => {
    const frame = JSON.stringify({ type, data });
    for (const other of parties.get(code)?.keys() ?? []) if (other !== socket) other.send(frame);
  };
  socket.on('message', (bytes) => {
    let message;
    try { message = JSON.parse(bytes); } catch { return socket.send('{"type":"error","data":{"code":"INVALID_MESSAGE","message":"Invalid message format"}}'); }
    const data = message.data || {};
    if (message.type === 'join') {
      code = data.partyCode;
      if (!parties.has(code)) parties.set(code, new Map());
      parties.get(code).set(socket, { remoteId: data.remoteId, displayName: data.displayName });
      socket.send(JSON.stringify({ type: 'welcome', data: { partyCode: code, isHost: false, members: [], joinedAt: new Date().toISOString() } }));
    } else if (message.type === 'position' && code) {
      const me = parties.get(code).get(socket);
      fanOut('position_update', { remoteId: me.remoteId, displayName: me.displayName, map: data.map, position: data.position, timestamp: new Date().toISOString() });
    }
  });
  socket.on('close', () => { if (code) { parties.get(code).delete(socket); } });
});
