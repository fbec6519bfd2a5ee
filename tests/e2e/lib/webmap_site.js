// A stand-in of the web map site and its asset host over plain HTTP: map
// pages built on Leaflet with the site's own element classes (navigation bar,
// the remote-control widget that shows its session ID once clicked), map
// images, the player-position arrow, and any extra pages a test adds.
import http from 'node:http';
import { readFileSync } from 'node:fs';
import path from 'node:path';

const leafletDist = path.resolve('../../src/overlay/web/node_modules/leaflet/dist');

// Game-world bounds [[min Z, min X], [max Z, max X]] the stand-in draws its maps in.
export const mapBounds = {
  customs: [[-355, -60], [255, 480]],
  woods: [[-285, -490], [230, 490]],
};

// A map image: terrain, a river, roads and buildings, drawn to fill the bounds.
function mapSvg(key) {
  const woods = key === 'woods';
  const ground = woods ? '#1c2b1e' : '#232a22';
  const blocks = [];
  for (let i = 0; i < 26; i += 1) {
    const x = 60 + ((i * 137) % 860);
    const y = 70 + ((i * 251) % 520);
    const w = 26 + ((i * 31) % 50);
    const h = 20 + ((i * 17) % 38);
    blocks.push(`<rect x="${x}" y="${y}" width="${w}" height="${h}" rx="3" fill="#3b4450" stroke="#55606d"/>`);
  }
  const trees = [];
  for (let i = 0; i < (woods ? 140 : 40); i += 1) {
    trees.push(`<circle cx="${(i * 97) % 1000}" cy="${(i * 61) % 640}" r="${6 + (i % 5) * 2}" fill="#2f4a2c" opacity=".8"/>`);
  }
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1000 640" width="1000" height="640" preserveAspectRatio="none">
<rect width="1000" height="640" fill="${ground}"/>
${trees.join('')}
<path d="M-20 420 C 180 380, 260 520, 480 470 S 820 330, 1020 380" stroke="#28506b" stroke-width="28" fill="none"/>
<path d="M0 200 L 1000 240" stroke="#6b6455" stroke-width="10"/>
<path d="M380 0 L 430 640" stroke="#6b6455" stroke-width="8"/>
<path d="M700 0 C 660 200, 760 420, 720 640" stroke="#5a5548" stroke-width="6" fill="none"/>
${woods ? '' : blocks.join('')}
<text x="24" y="44" fill="#c8d1c2" font-family="sans-serif" font-size="26" letter-spacing="6">${key.toUpperCase()}</text>
</svg>`;
}

const arrowSvg = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 28 28" width="28" height="28">
<circle cx="14" cy="14" r="12" fill="#d9921a" stroke="#fff" stroke-width="2"/>
<path d="M14 4 L20 20 L14 16 L8 20 Z" fill="#fff"/></svg>`;

function mapPage(key) {
  return `<!doctype html><html><head><meta charset="utf-8"><title>Cartograph – ${key}</title>
<link rel="stylesheet" href="/static/leaflet.css">
<style>
html,body{margin:0;height:100%;background:#0b0f14;font-family:system-ui,sans-serif}
body{padding-top:52px}
.navigation{position:fixed;top:0;left:0;right:0;height:52px;display:flex;align-items:center;padding:0 18px;background:#111827;color:#f9fafb;font-weight:600}
#leaflet-map{height:calc(100vh - 52px);background:#0f172a}
.id-wrapper{position:absolute;top:12px;right:12px;z-index:1000;background:#1f2937;color:#e5e7eb;padding:8px 12px;border-radius:8px;cursor:pointer;font-size:13px}
.session-id{font-weight:700;color:#fbbf24;margin-left:6px}
.site-panel{position:absolute;left:12px;bottom:12px;z-index:1000;background:#1f2937;color:#e5e7eb;padding:8px 12px;border-radius:8px;font-size:12px}
.site-panel label{display:block}
.quest-marker{width:14px;height:14px;border-radius:50%;background:#a855f7;border:2px solid #fff}
</style></head><body>
<nav class="navigation">Cartograph · Interactive map</nav>
<div id="leaflet-map"></div>
<div class="id-wrapper"><span class="update-label">Click to connect</span><span class="session-id"></span></div>
<div class="site-panel">
<div class="maps-search-wrapper" id="task-filter"></div>
<button class="maps-search-show-all" type="button">Show all</button>
<div class="leaflet-control-layers-group"><span class="leaflet-control-layers-group-name">Tasks</span>
<label><input type="checkbox" id="tasks-layer"> Quest items</label></div>
</div>
<script src="/static/leaflet.js"></script>
<script>
var map = L.map('leaflet-map', { crs: L.CRS.Simple, id: ${JSON.stringify(key)}, minZoom: -3, maxZoom: 4, zoomSnap: 0.25,
  baseData: { coordinateRotation: 0 } });
var bounds = ${JSON.stringify(mapBounds[key] ?? mapBounds.customs)};
L.imageOverlay('/maps/${key}/svg', bounds).addTo(map);
map.fitBounds(bounds);
function connectAs(id) {
  document.querySelector('.update-label').textContent = 'Connected';
  document.querySelector('.session-id').textContent = id;
}
var joined = new URLSearchParams(location.search).get('connection');
if (joined) connectAs(joined);
document.querySelector('.id-wrapper').addEventListener('click', function () { connectAs('QW12'); });
// The task filter (two quests, ticked as the site remembers them), rebuilt now
// and then; the quest markers live in the "Tasks" layers.
window.refreshTasks = function (tasks) {
  document.getElementById('task-filter').innerHTML = tasks.map(function (t) {
    return '<label><input type="checkbox" class="maps-search-task-selector" value="' + t[0] + '"' + (t[1] ? ' checked' : '') + '> ' + t[0] + '</label>';
  }).join('');
};
window.refreshTasks([['q-delivery', true], ['q-evidence', true]]);
window.siteTaskChanges = 0;
document.getElementById('task-filter').addEventListener('change', function () { window.siteTaskChanges += 1; });
var questLayers = L.layerGroup([
  L.marker([-100, 100], { questId: 'q-delivery', icon: L.divIcon({ className: 'quest-marker q-delivery', iconSize: [18, 18] }) }),
  L.marker([50, 300], { questId: 'q-evidence', icon: L.divIcon({ className: 'quest-marker q-evidence', iconSize: [18, 18] }) }),
]);
document.getElementById('tasks-layer').addEventListener('change', function (e) {
  if (e.target.checked) questLayers.addTo(map); else map.removeLayer(questLayers);
});
</script>
</body></html>`;
}

// Starts the stand-in on 127.0.0.1; `extraPages` maps a path to an HTML text.
export function startWebMapSite(extraPages = {}) {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push({ method: req.method, url: req.url });
    const url = new URL(req.url, 'http://stand-in');
    const send = (status, type, body) => {
      res.writeHead(status, { 'Content-Type': type });
      res.end(body);
    };
    const mapMatch = url.pathname.match(/^\/map\/([a-z-]+)$/);
    const imageMatch = url.pathname.match(/^\/maps\/([a-z-]+)\/svg$/);
    if (mapMatch) send(200, 'text/html; charset=utf-8', mapPage(mapMatch[1]));
    else if (imageMatch) send(200, 'image/svg+xml', mapSvg(imageMatch[1]));
    else if (url.pathname === '/maps/interactive/player-position.png') send(200, 'image/svg+xml', arrowSvg);
    else if (url.pathname === '/static/leaflet.js') send(200, 'text/javascript', readFileSync(path.join(leafletDist, 'leaflet.js')));
    else if (url.pathname === '/static/leaflet.css') send(200, 'text/css', readFileSync(path.join(leafletDist, 'leaflet.css')));
    else if (extraPages[url.pathname]) send(200, 'text/html; charset=utf-8', extraPages[url.pathname]);
    else send(404, 'text/plain', 'not found');
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    url: `http://127.0.0.1:${server.address().port}`,
    port: server.address().port,
    requests,
    stop: () => new Promise((r) => { server.close(r); server.closeAllConnections(); }),
  })));
}
