// Runs inside every proxied page of the web map: party markers, waypoints,
// remote-ID capture, map following and the map window's view options.
(function () {
  'use strict';
  if (window._haldenPartyInjected) return;
  window._haldenPartyInjected = true;

  var OVERLAY_SOCKET = 'ws://localhost:__SKELDA_OVERLAY_PORT__/ws';
  var PAGE_HOST = 'skelda.localhost';
  var MAP_WINDOW_PAGE = 'http://127.0.0.2:__SKELDA_OVERLAY_PORT__';  // the map window page in an app-mode browser
  var KNOWN_MAPS = ['customs', 'factory', 'ground-zero', 'interchange', 'lighthouse', 'openworld', 'reserve',
    'shoreline', 'streets-of-tarkov', 'the-lab', 'the-labyrinth', 'woods'];

  var leafletMap = null, partyLayer = null, waypointLayer = null;
  var markers = {};          // remote ID -> { marker, img, name }
  var selfRemoteId = '', selfPosition = null;
  var options = { hideHud: false, followPlayer: false };
  var socket = null;
  var waypoints = [];        // { id, dest, number, shared, ownerId, ownerRemoteId, ownerName, marker, line }
  var runningNumber = 0, waypointMapKey = null;
  var shared = { active: null, clientId: '', list: [] };
  var partyCache = {};
  var pending = {};
  var noticeTimer = null, navigatingTo = null;

  // ---- styles --------------------------------------------------------------
  var style = document.createElement('style');
  style.textContent = [
    '.navigation{display:none!important}body{padding-top:0!important}',
    '.hidden-task{display:none!important}',
    'html.skelda-hide-map-hud .leaflet-control:not(.leaflet-control-attribution),html.skelda-hide-map-hud .id-wrapper{display:none!important}',
    '.halden-party-marker{position:relative}',
    '.halden-party-marker img{width:28px;height:28px;filter:hue-rotate(120deg);transform-origin:50% 50%}',
    '.skelda-party-name{position:absolute;bottom:30px;left:50%;transform:translateX(-50%);white-space:nowrap;padding:1px 5px;border-radius:4px;background:rgba(2,6,23,.85);color:#4ade80;font:600 11px system-ui,sans-serif}',
    '.skelda-waypoint-marker,.skelda-waypoint-marker.not-shown{display:block!important;visibility:visible!important;opacity:1!important}',
    '.skelda-waypoint-pin{position:relative;width:28px;height:34px}',
    '.skelda-waypoint-pin::before{content:"";position:absolute;left:2px;top:0;width:24px;height:24px;border-radius:50% 50% 50% 0;background:#f58b32;border:2px solid #fff;transform:rotate(-45deg);box-sizing:border-box;box-shadow:0 2px 6px rgba(0,0,0,.5)}',
    '.skelda-waypoint-pin span{position:absolute;left:0;right:0;top:4px;text-align:center;color:#fff;font:700 11px system-ui,sans-serif}',
    '.skelda-waypoint-owner{position:absolute;bottom:36px;left:50%;transform:translateX(-50%);white-space:nowrap;padding:1px 5px;border-radius:4px;background:rgba(2,6,23,.85);color:#fdba74;font:600 11px system-ui,sans-serif}',
    '.skelda-waypoint-line{pointer-events:none}',
    '#skelda-waypoint-notice{position:absolute;left:50%;bottom:18px;transform:translateX(-50%);z-index:1200;padding:6px 12px;border-radius:8px;background:rgba(15,23,42,.92);color:#f8fafc;font:13px system-ui,sans-serif;box-shadow:0 4px 14px rgba(0,0,0,.5);display:none}'
  ].join('\n');
  (document.head || document.documentElement).appendChild(style);

  function escapeHtml(text) {
    return String(text).replace(/[&<>"']/g, function (c) {
      return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c];
    });
  }
  function finite(v) { return typeof v === 'number' && isFinite(v); }

  // ---- current map -----------------------------------------------------------
  function pageMapKey() {
    var parts = location.pathname.split('/').filter(function (p) { return p !== ''; });
    return parts[0] === 'map' && parts[1] ? decodeURIComponent(parts[1]) : '';
  }
  function currentWaypointMap() {
    return pageMapKey() || (leafletMap && leafletMap.options && leafletMap.options.id) || '';
  }
  function onPageMap(map) {
    var page = pageMapKey();
    return !map || !page || map === page;
  }

  function followMap(name) {
    if (!name || KNOWN_MAPS.indexOf(name) < 0) return;
    if (pageMapKey() === name || navigatingTo === name) return;
    navigatingTo = name;
    location.replace('/map/' + encodeURIComponent(name) + location.search + location.hash);
  }

  // ---- remote-ID capture ------------------------------------------------------
  if (!new URLSearchParams(location.search).has('connection')) {
    var clickTimer = setInterval(function () {
      var labels = document.querySelectorAll('.update-label');
      for (var i = 0; i < labels.length; i++) {
        if (/click/i.test(labels[i].textContent || '')) {
          var target = labels[i].closest('.id-wrapper') || labels[i].parentElement;
          clearInterval(clickTimer);
          if (target) target.click();
          console.log('[Halden] Auto-clicked "Click to connect"');
          return;
        }
      }
    }, 300);
  }
  var captureTimer = setInterval(function () {
    var el = document.querySelector('.session-id');
    if (!el) return;
    var id = (el.textContent || '').trim();
    if (id.length < 2 || id.length > 10 || /click|connect/i.test(id)) return;
    clearInterval(captureTimer);
    console.log('[Halden] Captured Remote ID from map:', id);
    fetch('/halden/capture-id', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ sessionId: id }) }).catch(function () {});
  }, 500);

  // ---- task checklist ------------------------------------------------------------
  // The site's task filter starts with every task unticked. A task first seen
  // in a filter control is unticked once (through the site's own handler);
  // later ticks by the user survive refreshes of the list. Quest markers are
  // shown only for ticked tasks, and ticking a task turns the site's "Tasks"
  // layers on.
  var TASK_BOX = '.maps-search-task-selector';
  var seenTasks = typeof WeakMap === 'function' ? new WeakMap() : null;
  var checklistQueued = false, resendingTaskChanges = false;

  function taskIdOf(box) { return box.getAttribute('data-task-id') || box.value || ''; }
  function queueChecklistPass() {
    if (checklistQueued) return;
    checklistQueued = true;
    setTimeout(checklistPass, 0);
  }
  function checklistPass() {
    checklistQueued = false;
    if (!seenTasks) return;
    var controls = document.querySelectorAll('.maps-search-wrapper');
    for (var i = 0; i < controls.length; i++) {
      var seen = seenTasks.get(controls[i]);
      if (!seen) { seen = {}; seenTasks.set(controls[i], seen); }
      var boxes = controls[i].querySelectorAll(TASK_BOX);
      for (var j = 0; j < boxes.length; j++) {
        var id = taskIdOf(boxes[j]);
        if (!id || seen[id]) continue;
        seen[id] = true;
        if (boxes[j].checked) boxes[j].click();
      }
    }
    syncQuestMarkers();
  }
  function syncQuestMarkers() {
    if (!leafletMap) return;
    var ticked = {};
    var boxes = document.querySelectorAll(TASK_BOX);
    for (var i = 0; i < boxes.length; i++) if (boxes[i].checked) ticked[taskIdOf(boxes[i])] = true;
    leafletMap.eachLayer(function (layer) {
      var quest = layer.options && layer.options.questId;
      if (quest === undefined || quest === null || quest === '') return;
      var el = layer.getElement ? layer.getElement() : layer._icon;
      if (el) el.classList.toggle('hidden-task', !ticked[String(quest)]);
    });
  }
  // Turns on every layer of the site's "Tasks" group; when any was off, the
  // control's task boxes announce themselves again so the site redraws them.
  function showTaskLayers(control) {
    var clicked = false;
    var groups = document.querySelectorAll('.leaflet-control-layers-group');
    for (var i = 0; i < groups.length; i++) {
      var name = groups[i].querySelector('.leaflet-control-layers-group-name');
      if (!name || (name.textContent || '').trim() !== 'Tasks') continue;
      var inputs = groups[i].querySelectorAll('input[type=checkbox]');
      for (var j = 0; j < inputs.length; j++) {
        if (!inputs[j].checked) { inputs[j].click(); clicked = true; }
      }
    }
    if (!clicked || !control) return;
    resendingTaskChanges = true;
    try {
      var boxes = control.querySelectorAll(TASK_BOX);
      for (var k = 0; k < boxes.length; k++) boxes[k].dispatchEvent(new Event('change', { bubbles: true }));
    } finally {
      resendingTaskChanges = false;
    }
  }
  // Capture phase: before the site's own handlers.
  document.addEventListener('change', function (e) {
    var box = e.target;
    if (resendingTaskChanges || !box || !box.matches || !box.matches(TASK_BOX)) return;
    if (box.checked) showTaskLayers(box.closest('.maps-search-wrapper'));
    queueChecklistPass();
  }, true);
  document.addEventListener('click', function (e) {
    var all = e.target && e.target.closest ? e.target.closest('.maps-search-show-all') : null;
    if (!all) return;
    showTaskLayers(all.closest('.maps-search-wrapper'));
    queueChecklistPass();
  }, true);
  new MutationObserver(queueChecklistPass).observe(document.documentElement, { childList: true, subtree: true });
  queueChecklistPass();

  // ---- notice --------------------------------------------------------------
  function notice(text) {
    var container = leafletMap ? leafletMap.getContainer() : document.body;
    var el = document.getElementById('skelda-waypoint-notice');
    if (!el) {
      el = document.createElement('div');
      el.id = 'skelda-waypoint-notice';
      el.setAttribute('role', 'status');
      container.appendChild(el);
    }
    el.textContent = text;
    el.style.display = 'block';
    clearTimeout(noticeTimer);
    noticeTimer = setTimeout(function () { el.style.display = 'none'; }, 6000);
  }

  // ---- party markers ---------------------------------------------------------
  function coordinateRotation() {
    var base = leafletMap && leafletMap.options && leafletMap.options.baseData;
    return base && finite(base.coordinateRotation) ? base.coordinateRotation : 0;
  }
  function removeMarker(remoteId) {
    var m = markers[remoteId];
    if (!m) return;
    partyLayer.removeLayer(m.marker);
    delete markers[remoteId];
  }
  function updateMarker(data) {
    if (!leafletMap || !data || !data.remoteId) return;
    if (data.map && !onPageMap(data.map)) { removeMarker(data.remoteId); return; }
    if (!data.position) return;
    var name = data.displayName || 'Player';
    var rotation = finite(data.rotation) ? data.rotation : 0;
    var latlng = [Number(data.position.z) || 0, Number(data.position.x) || 0];
    var m = markers[data.remoteId];
    if (!m) {
      var elementId = 'halden-arrow-' + String(data.remoteId).replace(/\W/g, '_');
      var icon = L.divIcon({ className: 'halden-party-marker', iconSize: [28, 28], iconAnchor: [14, 14],
        html: '<div class="skelda-party-name">' + escapeHtml(name) + '</div>' +
          '<img id="' + elementId + '" src="/maps/interactive/player-position.png" alt="">' });
      var marker = L.marker(latlng, { icon: icon, zIndexOffset: 900, title: name });
      marker.bindPopup(escapeHtml(name));
      m = markers[data.remoteId] = { marker: marker, img: null, name: name };
      marker.addTo(partyLayer);
      requestAnimationFrame(function () {
        m.img = document.getElementById(elementId);
        if (m.img) m.img.style.transform = 'rotate(' + (m.rotation + coordinateRotation()) + 'deg)';
      });
    } else {
      m.marker.setLatLng(latlng);
      if (m.name !== name) {
        m.name = name;
        var el = m.marker.getElement();
        var label = el && el.querySelector('.skelda-party-name');
        if (label) label.textContent = name;
        m.marker.setPopupContent(escapeHtml(name));
      }
    }
    m.rotation = rotation;
    if (m.img) m.img.style.transform = 'rotate(' + (rotation + coordinateRotation()) + 'deg)';
  }

  function followPlayer() {
    if (!options.followPlayer || !leafletMap || !selfPosition || !selfPosition.position) return;
    var p = selfPosition.position;
    if (!finite(p.x) || !finite(p.z) || !onPageMap(selfPosition.map)) return;
    leafletMap.panTo([p.z, p.x], { animate: false });
  }

  // ---- waypoints -------------------------------------------------------------
  function newUUID() {
    if (window.crypto && crypto.randomUUID) return crypto.randomUUID();
    var b = new Uint8Array(16);
    crypto.getRandomValues(b);
    b[6] = (b[6] & 0x0f) | 0x40; b[8] = (b[8] & 0x3f) | 0x80;
    var h = Array.prototype.map.call(b, function (x) { return (x + 256).toString(16).slice(1); }).join('');
    return h.slice(0, 8) + '-' + h.slice(8, 12) + '-' + h.slice(12, 16) + '-' + h.slice(16, 20) + '-' + h.slice(20);
  }
  function pinIcon(w) {
    var title = (w.shared ? w.ownerName + ' · ' : '') + 'Waypoint ' + w.number + ' — right-click to remove';
    return L.divIcon({ className: 'skelda-waypoint-marker', iconSize: [28, 34], iconAnchor: [14, 34],
      html: (w.shared ? '<div class="skelda-waypoint-owner">' + escapeHtml(w.ownerName) + '</div>' : '') +
        '<div class="skelda-waypoint-pin" title="' + escapeHtml(title) + '"><span>' + w.number + '</span></div>' });
  }
  function ownWaypoint(w) {
    return !w.shared || (shared.clientId && w.ownerId === shared.clientId) ||
      (selfRemoteId && w.ownerRemoteId === selfRemoteId);
  }
  function drawLine(w) {
    var start = ownWaypoint(w) ? selfPosition : partyCache[w.ownerRemoteId];
    var p = start && start.position;
    if (!p || !finite(p.x) || !finite(p.z) || !onPageMap(start.map)) {
      if (w.line) { waypointLayer.removeLayer(w.line); w.line = null; }
      return;
    }
    var points = [[p.z, p.x], w.dest];
    if (w.line) { w.line.setLatLngs(points); return; }
    w.line = L.polyline(points, { color: '#ff9d42', weight: 3, opacity: 0.95, dashArray: '2 9', lineCap: 'round',
      interactive: false, className: 'skelda-waypoint-line' }).addTo(waypointLayer);
  }
  function redrawLines() {
    checkWaypointMap();
    waypoints.forEach(drawLine);
  }
  function removeWaypoint(w) {
    if (w.marker) waypointLayer.removeLayer(w.marker);
    if (w.line) waypointLayer.removeLayer(w.line);
    waypoints = waypoints.filter(function (o) { return o !== w; });
  }
  function clearWaypoints() {
    waypoints.forEach(function (w) {
      if (w.marker) waypointLayer.removeLayer(w.marker);
      if (w.line) waypointLayer.removeLayer(w.line);
    });
    waypoints = [];
  }
  function checkWaypointMap() {
    var key = currentWaypointMap();
    if (waypointMapKey !== null && waypointMapKey !== key) {
      clearWaypoints();
      waypointMapKey = key;
      renderShared();
      return;
    }
    waypointMapKey = key;
  }
  function addPin(w) {
    w.marker = L.marker(w.dest, { icon: pinIcon(w), zIndexOffset: 1100 }).addTo(waypointLayer);
    w.marker.on('contextmenu', function (e) {
      L.DomEvent.stop(e);
      if (w.shared) sendRequest({ type: 'waypointDelete', id: w.id });
      else removeWaypoint(w);
    });
    waypoints.push(w);
    drawLine(w);
  }
  function sendRequest(action) {
    if (!socket || socket.readyState !== WebSocket.OPEN) {
      notice('Waypoint sharing is disconnected. Reconnect Skelda first.');
      return;
    }
    action.requestId = newUUID();
    pending[action.requestId] = true;
    try {
      socket.send(JSON.stringify(action));
      notice(action.type === 'waypointCreate' ? 'Sharing waypoint with your squad…' : 'Removing shared waypoint…');
    } catch (e) {
      delete pending[action.requestId];
      notice('Waypoint sharing is disconnected. Reconnect Skelda first.');
    }
  }
  function onRightClick(e) {
    var target = e.originalEvent && e.originalEvent.target;
    if (target && target.closest && target.closest('.skelda-waypoint-marker, .leaflet-control, .leaflet-popup')) return;
    if (!finite(e.latlng.lat) || !finite(e.latlng.lng)) return;
    if (e.originalEvent) { e.originalEvent.preventDefault(); e.originalEvent.stopPropagation(); }
    checkWaypointMap();
    runningNumber = runningNumber % 9999 + 1;
    var id = newUUID();
    if (shared.active === true) {
      sendRequest({ type: 'waypointCreate', id: id, map: currentWaypointMap(), x: e.latlng.lng, z: e.latlng.lat,
        number: runningNumber });
    } else {
      addPin({ id: id, dest: [e.latlng.lat, e.latlng.lng], number: runningNumber, shared: false });
    }
  }
  function validShared(w) {
    return w && typeof w.id === 'string' && typeof w.ownerId === 'string' && typeof w.ownerName === 'string' &&
      typeof w.remoteId === 'string' && finite(w.x) && finite(w.z) && Number.isInteger(w.number) &&
      w.number >= 1 && w.number <= 9999;
  }
  function applyShared(state) {
    if (!state || typeof state.active !== 'boolean') return;
    if (shared.active !== null && state.active !== shared.active) clearWaypoints();
    shared.active = state.active;
    shared.clientId = state.clientId || '';
    shared.list = state.active && Array.isArray(state.waypoints) ? state.waypoints.filter(validShared) : [];
    renderShared();
  }
  function renderShared() {
    if (!leafletMap || shared.active !== true) return;
    var key = currentWaypointMap();
    var wanted = {};
    shared.list.forEach(function (w) { if (w.map === key) wanted[w.id] = w; });
    waypoints.filter(function (w) { return w.shared && !wanted[w.id]; }).forEach(removeWaypoint);
    Object.keys(wanted).forEach(function (id) {
      var s = wanted[id];
      var existing = waypoints.filter(function (w) { return w.shared && w.id === id; })[0];
      if (existing) {
        existing.dest = [s.z, s.x];
        existing.number = s.number;
        existing.ownerName = s.ownerName;
        existing.marker.setLatLng(existing.dest);
        existing.marker.setIcon(pinIcon(existing));
        drawLine(existing);
      } else {
        addPin({ id: id, dest: [s.z, s.x], number: s.number, shared: true, ownerId: s.ownerId,
          ownerRemoteId: s.remoteId, ownerName: s.ownerName });
      }
    });
  }

  // ---- messages --------------------------------------------------------------
  function handle(message) {
    if (!message || typeof message !== 'object') return;
    var data = message.data;
    switch (message.type) {
      case 'mapChange': followMap(message.map); break;
      case 'selfPosition':
        if (data && data.remoteId) selfRemoteId = data.remoteId;
        selfPosition = data || null;
        redrawLines();
        followPlayer();
        break;
      case 'partyPosition':
        if (!data || !data.remoteId) return;
        partyCache[data.remoteId] = data;
        if (data.remoteId === selfRemoteId) { selfPosition = data; redrawLines(); followPlayer(); }
        updateMarker(data);
        redrawLines();
        break;
      case 'partyMemberLeft':
        if (!data || !data.remoteId) return;
        if (leafletMap) removeMarker(data.remoteId);
        delete partyCache[data.remoteId];
        redrawLines();
        break;
      case 'fullState':
        if (message.selfRemoteId) selfRemoteId = message.selfRemoteId;
        if (message.selfPosition) selfPosition = message.selfPosition;
        followMap(message.currentMap);
        redrawLines();
        followPlayer();
        partyCache = {};
        var party = message.partyPositions || {};
        Object.keys(party).forEach(function (id) { partyCache[id] = party[id]; updateMarker(party[id]); });
        applyShared(message.sharedWaypoints);
        redrawLines();
        break;
      case 'sharedWaypointState': applyShared(data); break;
      case 'waypointActionResult':
        if (!pending[message.requestId]) return;
        delete pending[message.requestId];
        notice(message.error ? message.error : 'Waypoint updated for your squad');
        break;
    }
  }

  function connect() {
    try { socket = new WebSocket(OVERLAY_SOCKET); } catch (e) { setTimeout(connect, 5000); return; }
    socket.onclose = function () { setTimeout(connect, 5000); };
    socket.onerror = function () { try { socket.close(); } catch (e) { /* closed */ } };
    socket.onmessage = function (event) {
      var message;
      try { message = JSON.parse(event.data); } catch (e) { return; }
      handle(message);
    };
  }

  // ---- finding the map ---------------------------------------------------------
  function capture(map) {
    if (leafletMap || !map) return;
    leafletMap = map;
    partyLayer = L.layerGroup().addTo(map);
    waypointLayer = L.layerGroup().addTo(map);
    map.on('contextmenu', onRightClick);
    checkWaypointMap();
    Object.keys(partyCache).forEach(function (id) { updateMarker(partyCache[id]); });
    renderShared();
    redrawLines();
    followPlayer();
    queueChecklistPass();
  }
  function installHooks() {
    var restore = null;
    L.Map.addInitHook(function () { capture(this); if (restore) restore(); });
    var published = window.map || window.leafletMap;
    if (published instanceof L.Map) { capture(published); return; }
    var original = L.Map.prototype.addLayer;
    restore = function () { L.Map.prototype.addLayer = original; restore = null; };
    L.Map.prototype.addLayer = function (layer) {
      var result = original.apply(this, arguments);
      capture(this);
      if (restore) restore();
      return result;
    };
  }
  var leafletTimer = setInterval(function () {
    if (!window.L || !window.L.Map) return;
    clearInterval(leafletTimer);
    installHooks();
    connect();
  }, 100);

  // ---- map window --------------------------------------------------------------
  function fromAllowedOrigin(origin) {
    if (origin === location.origin || origin === MAP_WINDOW_PAGE) return true;
    try {
      var u = new URL(origin);
      return (u.protocol === 'http:' || u.protocol === 'https:') && u.hostname === PAGE_HOST;
    } catch (e) { return false; }
  }
  window.addEventListener('message', function (event) {
    var m = event.data;
    if (event.source !== window.parent || window.parent === window || !fromAllowedOrigin(event.origin)) return;
    if (!m || m.type !== 'skelda:map-view' || typeof m.hideHud !== 'boolean' || typeof m.followPlayer !== 'boolean') return;
    options.hideHud = m.hideHud;
    options.followPlayer = m.followPlayer;
    document.documentElement.classList.toggle('skelda-hide-map-hud', m.hideHud);
    if (leafletMap) leafletMap.invalidateSize({ animate: false });
    followPlayer();
  });
  if (window.parent !== window) {
    try { window.parent.postMessage({ type: 'skelda:map-ready' }, '*'); } catch (e) { /* no parent access */ }
  }

  // ---- cookie banner follow-up -----------------------------------------------------
  function mapLooksShort() {
    var el = document.getElementById('leaflet-map');
    return !!el && el.getBoundingClientRect().height < window.innerHeight - 24;
  }
  function fillMap() {
    window.dispatchEvent(new Event('resize'));
    requestAnimationFrame(function () {
      if (!mapLooksShort()) return;
      var h = window.innerHeight + 'px';
      document.documentElement.style.setProperty('--display-height', h);
      var el = document.getElementById('leaflet-map');
      if (el) el.style.height = h;
      if (leafletMap) leafletMap.invalidateSize({ animate: false });
    });
  }
  var bannerSeen = false, bannerChecks = 0;
  var bannerTimer = setInterval(function () {
    var banner = document.querySelector('.CookieConsent');
    var visible = !!banner && banner.getBoundingClientRect().height > 0;
    if (visible) { bannerSeen = true; return; }
    if (bannerSeen) {
      clearInterval(bannerTimer);
      fillMap();
      fetch('/halden/accept-cookies', { method: 'POST', headers: { 'X-Halden-Accept-Cookies': '1' } }).catch(function () {});
      return;
    }
    if (++bannerChecks >= 10) {
      clearInterval(bannerTimer);
      if (mapLooksShort()) fillMap();
    }
  }, 300);
})();
