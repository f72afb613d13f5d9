// Headless Chromium as the browser tests start it, a page on it that
// collects what it logs as errors, and an editor of a test's own.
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

// Uncaught errors, failed loads and refused content go to `errors`; `options`
// adds to the page's own (hasTouch: a touch screen).
export async function openPage(browser, errors, options = {}) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 }, ...options });
  page.on('pageerror', (err) => errors.push(`uncaught: ${err.message}`));
  page.on('console', (message) => { if (message.type() === 'error') errors.push(message.text()); });
  return page;
}

const freePort = () => new Promise((resolve) => {
  const s = net.createServer();
  s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
});

// Starts `lattifold edit ARGS --port P` on a free port (or `port`) and waits
// for the address it prints: {server, base, auth, address} (address with the token).
export async function startEditor(lattifold, args, port) {
  port = port || await freePort();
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

// Stops an editor startEditor started (if it still runs) and waits for it.
export async function stopEditor(server) {
  if (!server || server.exitCode !== null) return;
  const exited = new Promise((resolve) => server.on('exit', resolve));
  server.kill('SIGTERM');
  await exited;
}
