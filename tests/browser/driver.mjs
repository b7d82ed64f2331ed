// Drives Debian's Chromium with playwright-core for the Python browser tests
// (browser.py). One JSON command per line on standard input, one JSON reply
// per line on standard output: {"id": n, "ok": true, "value": ...} or
// {"id": n, "ok": false, "error": "..."}. Every wait has a time limit, so
// every command is answered.
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const CHROMIUM = process.env.ORVI_CHROMIUM || '/usr/bin/chromium';
// Keep Chromium off the network and quiet: tests only talk to local nodes.
const BASE_ARGS = [
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-default-apps',
  '--disable-domain-reliability',
  '--disable-sync',
  '--disable-extensions',
  '--disable-breakpad',
  '--disable-dev-shm-usage',
  '--metrics-recording-only',
  '--no-default-browser-check',
  '--no-first-run',
  '--no-pings',
  '--safebrowsing-disable-auto-update',
  '--disable-features=Translate,OptimizationHints,MediaRouter,DialMediaRouteProvider',
  '--password-store=basic',
  '--use-mock-keychain',
];
const TIMEOUT = Number(process.env.ORVI_BROWSER_TIMEOUT_MS || 30000);

const browsers = new Map();
const pages = new Map();   // name -> { page, context, frames, errors, answers }

function need(map, key, what) {
  const v = map.get(key);
  if (!v) throw new Error(`no ${what} ${key}`);
  return v;
}

const ops = {
  async launch({ browser, args = [] }) {
    const extra = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
    const b = await chromium.launch({
      executablePath: CHROMIUM, headless: true, args: [...BASE_ARGS, ...extra, ...args],
      timeout: TIMEOUT,
    });
    browsers.set(browser, b);
    return b.version();
  },
  // A page in a context of its own: its own local storage.
  async page({ browser, page, width = 1280, height = 800 }) {
    const context = await need(browsers, browser, 'browser').newContext({ viewport: { width, height } });
    const p = await context.newPage();
    p.setDefaultTimeout(TIMEOUT);
    const entry = { page: p, context, frames: [], errors: [], answers: [] };
    // Text frames the page sends on its WebSockets, for checks of actions.
    p.on('websocket', (ws) => ws.on('framesent', (f) => {
      if (typeof f.payload === 'string') entry.frames.push(f.payload);
    }));
    p.on('pageerror', (e) => entry.errors.push(String(e)));
    p.on('dialog', (d) => {
      const answer = entry.answers.shift();
      if (answer === undefined) d.dismiss(); else d.accept(answer);
    });
    pages.set(page, entry);
    return true;
  },
  async viewport({ page, width, height }) {
    await need(pages, page, 'page').page.setViewportSize({ width, height });
    return true;
  },
  async goto({ page, url }) {
    const r = await need(pages, page, 'page').page.goto(url, { timeout: TIMEOUT });
    return r ? r.status() : null;
  },
  async reload({ page }) {
    await need(pages, page, 'page').page.reload({ timeout: TIMEOUT });
    return true;
  },
  async click({ page, selector, text }) {
    let loc = need(pages, page, 'page').page.locator(selector);
    if (text !== undefined) loc = loc.filter({ hasText: text });
    await loc.first().click({ timeout: TIMEOUT });
    return true;
  },
  async fill({ page, selector, value }) {
    await need(pages, page, 'page').page.locator(selector).first().fill(value, { timeout: TIMEOUT });
    return true;
  },
  async press({ page, selector, key }) {
    await need(pages, page, 'page').page.locator(selector).first().press(key, { timeout: TIMEOUT });
    return true;
  },
  // Keys typed into whatever has the focus.
  async keyboard({ page, text }) {
    await need(pages, page, 'page').page.keyboard.type(text);
    return true;
  },
  // Waits until `expr` (a JavaScript expression) is truthy; returns its value.
  async wait({ page, expr, timeout = TIMEOUT }) {
    const h = await need(pages, page, 'page').page.waitForFunction(expr, null, { timeout, polling: 100 });
    return await h.jsonValue();
  },
  async eval({ page, expr }) {
    return await need(pages, page, 'page').page.evaluate(expr);
  },
  async screenshot({ page, path }) {
    await need(pages, page, 'page').page.screenshot({ path });
    return path;
  },
  async answer_dialog({ page, text }) {
    need(pages, page, 'page').answers.push(text);
    return true;
  },
  async frames({ page }) {
    return need(pages, page, 'page').frames;
  },
  async errors({ page }) {
    return need(pages, page, 'page').errors;
  },
  async close_page({ page }) {
    const entry = need(pages, page, 'page');
    pages.delete(page);
    await entry.context.close();
    return true;
  },
  async close({ browser }) {
    const b = need(browsers, browser, 'browser');
    browsers.delete(browser);
    await b.close();
    return true;
  },
};

function reply(obj) { process.stdout.write(JSON.stringify(obj) + '\n'); }

// Commands run one after another, in the order they came.
let chain = Promise.resolve();
const rl = createInterface({ input: process.stdin });
rl.on('line', (line) => {
  if (!line.trim()) return;
  chain = chain.then(async () => {
    let cmd;
    try {
      cmd = JSON.parse(line);
      const op = ops[cmd.op];
      if (!op) throw new Error(`unknown op ${cmd.op}`);
      reply({ id: cmd.id, ok: true, value: await op(cmd) });
    } catch (e) {
      reply({ id: cmd && cmd.id, ok: false, error: String(e && e.stack || e) });
    }
  });
});
rl.on('close', async () => {
  await chain;
  for (const b of browsers.values()) await b.close().catch(() => {});
  process.exit(0);
});
reply({ ready: true });
