// Runs the central party stand-in (built beside skelda) and answers its address.
import { spawn } from 'node:child_process';
import path from 'node:path';
import { binary } from './skelda.js';

export async function startCentralParty() {
  const child = spawn(path.join(path.dirname(binary), 'central_party_standin'), [], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no address line; stderr:\n${stderr}`)), 20000);
    child.stdout.on('data', (d) => {
      stdout += d;
      const m = stdout.match(/^central party: (ws:\/\/127\.0\.0\.1:\d+\/ws)$/m);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`stand-in exited ${code}; stderr:\n${stderr}`)); });
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  return {
    url,
    async stop() {
      child.kill('SIGTERM');
      await exited;
    },
  };
}
