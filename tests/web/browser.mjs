// Headless Chromium as the browser tests start it, and a page on it that
// collects what it logs as errors.
import { execFileSync, spawn } from 'node:child_process';
import net from 'node:net';
import { chromium } from 'playwright-core';

function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser']).toString().trim();
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: ['--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-sandbox'],
  });
}

// Uncaught errors, failed loads and refused content go to `errors`.
export async function openPage(browser, errors) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.on('pageerror', (err) => errors.push(`uncaught: ${err.message}`));
  page.on('console', (message) => { if (message.type() === 'error') errors.push(message.text()); });
  return page;
}

const freePort = () => new Promise((resolve) => {
  const s = net.createServer();
  s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
});

// Starts `lattifold edit ARGS` on a free port of its own and waits for the
// address it prints: { server, base, auth, address } (address carries the token).
export async function startEditor(lattifold, args) {
  const port = await freePort();
  const server = spawn(lattifold, ['edit', ...args, '--port', String(port)], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  const found = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the editor did not start: ${output}`)), 20000);
    const read = (chunk) => {
      output += chunk;
      const m = /Lattifold editor: (http:\/\/\S+)\?token=([0-9a-f]+)/.exec(output);
      if (m) { clearTimeout(timer); resolve(m); }
    };
    server.stdout.on('data', read);
    server.stderr.on('data', read);
    server.on('exit', (code) => { clearTimeout(timer); reject(new Error(`the editor exited (${code}): ${output}`)); });
  });
  return { server, base: found[1], auth: { 'X-Lattifold-Token': found[2] }, address: `${found[1]}?token=${found[2]}` };
}
