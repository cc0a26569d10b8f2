// @vitest-environment node
// The built page in a real browser (Debian's Chromium driven by playwright-core): the policy gate
// against the mock bridge, and the production build, which carries no mock and, outside the
// desktop shell, is refused every command.
import { mkdir, mkdtemp, readFile, readdir, rm } from 'node:fs/promises';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve } from 'node:path';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { build } from 'vite';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { MockScenario } from '../../src/bridge/mock';

const uiDir = resolve(import.meta.dirname, '../..');
const resultsDir = join(uiDir, 'test-results');
const testDist = join(resultsDir, 'browsertest-dist');
const productionDist = join(resultsDir, 'production-dist');

// The policy the shell serves the page with (src/shell/assets.hpp): no inline script.
const CONTENT_SECURITY_POLICY =
  "default-src 'self' data: blob:; script-src 'self'; style-src 'self' 'unsafe-inline'; " +
  "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self';";

const CONTENT_TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
};

function serveFolder(root: string): Promise<{ server: Server; url: string }> {
  const server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url ?? '/', 'http://127.0.0.1').pathname);
    const file = normalize(join(root, path === '/' ? 'index.html' : path));
    if (!file.startsWith(root)) {
      response.writeHead(403).end();
      return;
    }
    readFile(file).then(
      (body) => {
        response.writeHead(200, {
          'Content-Type': CONTENT_TYPES[extname(file)] ?? 'application/octet-stream',
          'Content-Security-Policy': CONTENT_SECURITY_POLICY,
          'X-Content-Type-Options': 'nosniff',
        });
        response.end(body);
      },
      () => response.writeHead(404).end(),
    );
  });
  return new Promise((resolveServer) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address() as AddressInfo;
      resolveServer({ server, url: `http://127.0.0.1:${port}/` });
    });
  });
}

async function jsText(folder: string): Promise<string> {
  const assets = join(folder, 'assets');
  const names = (await readdir(assets)).filter((name) => name.endsWith('.js'));
  return (await Promise.all(names.map((name) => readFile(join(assets, name), 'utf8')))).join('\n');
}

let context: BrowserContext;
let userDataDir: string;
let testSite: { server: Server; url: string };
let productionSite: { server: Server; url: string };

beforeAll(async () => {
  await mkdir(resultsDir, { recursive: true });
  for (const [mode, outDir] of [
    ['browsertest', testDist],
    ['production', productionDist],
  ] as const) {
    await build({ root: uiDir, mode, logLevel: 'error', build: { outDir, emptyOutDir: true } });
  }
  testSite = await serveFolder(testDist);
  productionSite = await serveFolder(productionDist);
  userDataDir = await mkdtemp(join(tmpdir(), 'ombrel-chromium-'));
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    viewport: { width: 1280, height: 800 },
  });
});

afterAll(async () => {
  await context?.close();
  await new Promise((done) => (testSite ? testSite.server.close(done) : done(undefined)));
  await new Promise((done) => (productionSite ? productionSite.server.close(done) : done(undefined)));
  if (userDataDir) await rm(userDataDir, { recursive: true, force: true });
});

interface Opened {
  page: Page;
  errors: string[];
  violations: string[];
  calls: () => Promise<{ cmd: string; args?: Record<string, unknown> }[]>;
}

async function openPage(url: string, scenario?: MockScenario): Promise<Opened> {
  const page = await context.newPage();
  const errors: string[] = [];
  const violations: string[] = [];
  page.on('pageerror', (error) => errors.push(error.message));
  page.on('console', (message) => {
    if (message.type() === 'error' && /Content Security Policy/i.test(message.text())) violations.push(message.text());
  });
  if (scenario) await page.addInitScript((s) => (window.__ombrelMockScenario = s), scenario);
  await page.goto(url);
  return {
    page,
    errors,
    violations,
    calls: () => page.evaluate(() => window.__ombrelMock?.calls ?? []),
  };
}

const status = (accepted: boolean) => ({ currentVersion: '3', accepted, acceptedAt: null });
const dialogTitle = 'Before you use Ombrel';

describe('policy acceptance gate', () => {
  it('shows the window, ignores Escape and outside clicks, reports a failed save and admits after Agree', async () => {
    const { page, calls, errors, violations } = await openPage(testSite.url, {
      responses: {
        get_policy_acceptance: { ok: status(false), delayMs: 50 },
        record_policy_acceptance: [
          { err: { Database: { message: 'database is locked' } }, delayMs: 400 },
          { ok: status(true), delayMs: 400 },
        ],
      },
    });
    const dialog = page.getByRole('dialog', { name: dialogTitle });
    await dialog.waitFor();
    await expect.poll(async () => (await calls()).map((c) => c.cmd)).toContain('plugin:window|set_focus');
    await expect(dialog.getByText('To continue, review and agree to the following.').isVisible()).resolves.toBe(true);
    for (const label of ['End User License Agreement', 'Terms & Conditions', 'Privacy Policy']) {
      await expect(dialog.getByRole('button', { name: label }).isVisible()).resolves.toBe(true);
    }
    await expect(dialog.getByText('Each document opens in your browser.').isVisible()).resolves.toBe(true);
    await page.screenshot({ path: join(resultsDir, 'policy-gate.png') });

    // The panel's own radius and shadow win over the workspace-card it also carries.
    const panel = await dialog.evaluate((element) => {
      const style = getComputedStyle(element);
      return { radius: style.borderTopLeftRadius, shadow: style.boxShadow, background: style.backgroundColor };
    });
    expect(panel.radius).toBe('20px');
    expect(panel.shadow).toContain('70px');
    expect(panel.background).toBe('rgb(23, 25, 33)');
    const focusedRow = await page.evaluate(() => document.activeElement?.closest('li') !== null);
    expect(focusedRow).toBe(false);
    await expect(dialog.evaluate((element) => element.closest('#root > main') !== null)).resolves.toBe(true);

    await page.keyboard.press('Escape');
    await page.mouse.click(15, 15);
    await expect(dialog.isVisible()).resolves.toBe(true);

    const agree = dialog.getByRole('button', { name: 'Agree', exact: true });
    const disagree = dialog.getByRole('button', { name: 'Disagree and quit' });
    await agree.click();
    await expect(agree.isDisabled()).resolves.toBe(true);
    await expect(disagree.isDisabled()).resolves.toBe(true);
    await page.keyboard.press('Escape');
    await expect(dialog.isVisible()).resolves.toBe(true);

    const notice = dialog.getByText('Could not save your acceptance. Please try again.');
    await notice.waitFor();
    await expect(agree.isEnabled()).resolves.toBe(true);
    await expect(disagree.isEnabled()).resolves.toBe(true);
    await page.screenshot({ path: join(resultsDir, 'policy-gate-save-failed.png') });

    await agree.click();
    await page.getByTestId('app-frame').waitFor();
    await expect(dialog.count()).resolves.toBe(0);

    // Past the gate, the application controller reads the saved connection and the payload
    // settings; the release status is read from the start, outside the gate.
    // The controller's reads and the start-up notice's question are not the gate's.
    const readsOutsideTheGate = [
      'get_current_aws_config',
      'get_payload_retrieval_settings',
      'get_release_status',
      'get_startup_progress',
    ];
    const names = (await calls())
      .map((c) => c.cmd)
      .filter((cmd) => !cmd.startsWith('plugin:') && !readsOutsideTheGate.includes(cmd));
    expect(names).toEqual(['get_policy_acceptance', 'record_policy_acceptance', 'record_policy_acceptance']);
    expect(errors).toEqual([]);
    expect(violations).toEqual([]);
    await page.close();
  });

  it('Disagree and quit asks the core to quit and leaves the dialog as it was', async () => {
    const { page, calls } = await openPage(testSite.url, {
      responses: { get_policy_acceptance: { ok: status(false) }, quit_app: { err: 'refused' } },
    });
    const dialog = page.getByRole('dialog', { name: dialogTitle });
    await dialog.getByRole('button', { name: 'Disagree and quit' }).click();
    await expect.poll(async () => (await calls()).map((c) => c.cmd)).toContain('quit_app');
    await expect(dialog.isVisible()).resolves.toBe(true);
    await expect(dialog.getByRole('status').count()).resolves.toBe(0);
    await page.close();
  });

  it('opens a document in the system browser', async () => {
    const { page, calls } = await openPage(testSite.url, { responses: { get_policy_acceptance: { ok: status(false) } } });
    await page.getByRole('button', { name: 'Privacy Policy' }).click();
    await expect
      .poll(async () => (await calls()).find((c) => c.cmd === 'plugin:opener|open_url')?.args?.url)
      .toMatch(/^https:\/\/[^/]+\/privacy$/);
    await page.close();
  });

  it('shows nothing of the gate when the policy is accepted', async () => {
    const { page, calls } = await openPage(testSite.url, { responses: { get_policy_acceptance: { ok: status(true) } } });
    await page.getByTestId('app-frame').waitFor();
    await expect(page.getByRole('dialog').count()).resolves.toBe(0);
    expect((await calls()).filter((c) => c.cmd === 'get_policy_acceptance')).toHaveLength(1);

    // The theme: four working roles share one size, text-base is a colour, and reduced motion makes
    // every transition immediate.
    await page.emulateMedia({ reducedMotion: 'reduce' });
    const probe = await page.evaluate(() => {
      const read = (className: string) => {
        const element = document.createElement('span');
        element.className = className;
        document.body.append(element);
        const style = getComputedStyle(element);
        const result = { color: style.color, size: style.fontSize, transition: style.transitionDuration };
        element.remove();
        return result;
      };
      return {
        roles: ['text-control', 'text-detail', 'text-caption', 'text-micro', 'text-heading', 'text-display'].map(
          (role) => read(role).size,
        ),
        base: read('text-base'),
        button: read('transition-colors'),
      };
    });
    expect(probe.roles).toEqual(['12px', '12px', '12px', '12px', '18px', '30px']);
    expect(probe.base.color).toBe('rgb(7, 9, 15)');
    expect(probe.button.transition).toBe('1e-05s');
    await page.close();
  });

  it('treats a refused reading as not accepted, without an error text', async () => {
    const { page } = await openPage(testSite.url, {
      responses: { get_policy_acceptance: { err: { Database: { message: 'no such table' } } } },
    });
    const dialog = page.getByRole('dialog', { name: dialogTitle });
    await dialog.waitFor();
    await expect(dialog.getByRole('status').count()).resolves.toBe(0);
    await page.close();
  });
});

describe('production build', () => {
  it('carries no mock bridge', async () => {
    expect(await jsText(testDist)).toContain('ombrel-mock-bridge');
    expect(await jsText(productionDist)).not.toContain('ombrel-mock-bridge');
    expect(await readFile(join(productionDist, 'index.html'), 'utf8')).not.toMatch(/<script(?![^>]*\bsrc=)[^>]*>/);
  });

  it('outside the shell is refused every command: the gate asks, and saving fails', async () => {
    const { page, errors, violations } = await openPage(productionSite.url);
    const dialog = page.getByRole('dialog', { name: dialogTitle });
    await dialog.waitFor();
    await dialog.getByRole('button', { name: 'Agree', exact: true }).click();
    await dialog.getByText('Could not save your acceptance. Please try again.').waitFor();
    expect(errors).toEqual([]);
    expect(violations).toEqual([]);
    await page.close();
  });
});
