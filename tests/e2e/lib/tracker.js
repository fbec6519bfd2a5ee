// A TarkovTracker stand-in that accepts one token (with the Get Progress and Write Progression
// permissions) and records every request.
import http from 'node:http';

export async function startTracker(token) {
  const requests = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      requests.push({ method: req.method, url: req.url, authorization: req.headers.authorization, body });
      if (req.headers.authorization !== `Bearer ${token}`) { res.statusCode = 401; res.end('{}'); return; }
      res.setHeader('Content-Type', 'application/json');
      if (req.url === '/api/v2/token') res.end(JSON.stringify({ token, permissions: ['GP', 'WP'] }));
      else res.end('{}');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}/api/v2`, requests, close: () => server.close() };
}
