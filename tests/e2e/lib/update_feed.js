// The stand-in for the signed update feed: a local HTTPS server (its own throw-away certificate)
// that serves a feed signed with a key made for the tests, and the release archive it names.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createHash, createPrivateKey, sign } from 'node:crypto';
import https from 'node:https';
import path from 'node:path';

// A key made for the tests only; builds under test are configured with its public half.
export const TEST_UPDATE_PUBLIC_KEY = 'be9e3465c887fef494a07d12f0ae66a5323cfc06b46628983f45629a48fcbc14';
const TEST_UPDATE_PRIVATE_KEY = `-----BEGIN PRIVATE KEY-----
MC4CAQAwBQYDK2VwBCIEIKlkJUQFdBoApxb9h6DPuf+uNaeUdtHLI83GJuAA353y
-----END PRIVATE KEY-----
`;

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buffer) {
  let c = 0xffffffff;
  for (const byte of buffer) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// A ZIP with one stored entry.
export function zipOne(name, data) {
  const nameBytes = Buffer.from(name);
  const crc = crc32(data);
  const local = Buffer.alloc(30);
  local.writeUInt32LE(0x04034b50, 0); local.writeUInt16LE(20, 4); local.writeUInt16LE(0x21, 12);
  local.writeUInt32LE(crc, 14); local.writeUInt32LE(data.length, 18); local.writeUInt32LE(data.length, 22);
  local.writeUInt16LE(nameBytes.length, 26);
  const central = Buffer.alloc(46);
  central.writeUInt32LE(0x02014b50, 0); central.writeUInt16LE(20, 4); central.writeUInt16LE(20, 6);
  central.writeUInt16LE(0x21, 14); central.writeUInt32LE(crc, 16); central.writeUInt32LE(data.length, 20);
  central.writeUInt32LE(data.length, 24); central.writeUInt16LE(nameBytes.length, 28);
  central.writeUInt32LE(0o100755 * 65536, 38);
  const centralOffset = 30 + nameBytes.length + data.length;
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0); end.writeUInt16LE(1, 8); end.writeUInt16LE(1, 10);
  end.writeUInt32LE(46 + nameBytes.length, 12); end.writeUInt32LE(centralOffset, 16);
  return Buffer.concat([local, nameBytes, data, central, nameBytes, end]);
}

function field(text) {
  const bytes = Buffer.from(text);
  const length = Buffer.alloc(4);
  length.writeUInt32BE(bytes.length);
  return Buffer.concat([length, bytes]);
}

function signedFeed(release) {
  const payload = Buffer.concat([String(release.schema), release.product, release.version, release.publishedAt,
    release.assetUrl, release.sha256, String(release.assetSize), release.websiteRevision, release.releaseNotes].map(field));
  const signature = sign(null, payload, createPrivateKey(TEST_UPDATE_PRIVATE_KEY)).toString('base64');
  return JSON.stringify({ ...release, signature });
}

// Starts the feed in `dir` (its certificate goes there as site.pem). `publish` signs a feed that
// offers `archive` as the download `name` at `version`; `serve` then replaces the bytes served under
// `name` while the feed keeps the published archive's digest and size (a tampered download).
export async function startUpdateFeed(dir) {
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', path.join(dir, 'site.key'), '-out', path.join(dir, 'site.pem'), '-days', '1',
    '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1'], { stdio: 'ignore' });
  const routes = {};
  const server = https.createServer({ key: readFileSync(path.join(dir, 'site.key')), cert: readFileSync(path.join(dir, 'site.pem')) },
    (req, res) => {
      const body = routes[req.url];
      res.writeHead(body ? 200 : 404).end(body ?? 'not found');
    });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `https://127.0.0.1:${server.address().port}`;
  return {
    feedUrl: `${origin}/updates/latest.json`,
    certificate: path.join(dir, 'site.pem'),
    publish({ version, name, archive }) {
      routes[`/downloads/${name}`] = archive;
      routes['/updates/latest.json'] = signedFeed({
        schema: 1, product: 'Skelda', version, publishedAt: '2026-03-01T12:00:00Z',
        assetUrl: `${origin}/downloads/${name}`,
        sha256: createHash('sha256').update(archive).digest('hex'), assetSize: archive.length,
        websiteRevision: 'a'.repeat(64), releaseNotes: 'A newer build',
      });
    },
    serve(name, bytes) { routes[`/downloads/${name}`] = bytes; },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
