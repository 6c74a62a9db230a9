// Shared helpers of the end-to-end tests: start the real launcher on a free loopback port and
// read its port from the console report, open a headless Chromium with a fresh profile, make
// scratch folders, and run command-line clients with a time limit.
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));

// ctest hands these over; the fallbacks fit a run of `node --test` by hand after `make test`.
export const sourceDir = process.env.VX_SOURCE_DIR ?? path.resolve(here, '../..');
export const binaryDir = process.env.VX_BINARY_DIR ?? path.join(sourceDir, 'build/test');
export const launcherPath = process.env.VX_LAUNCHER_PATH ?? path.join(binaryDir, 'vexora-server');

// Longest wait for any one step (report, page load, client call); no test relies on speed.
export const STEP_MS = 30_000;
// A launcher ends itself after this many seconds even if its test runner was killed.
const LAUNCHER_LIFETIME_S = 600;

// Runs `undo` when the test ends, in the reverse order of registration (node runs its own
// after-hooks first come, first served), so a browser closes before its profile is removed.
const cleanups = new WeakMap();
export function atEnd(t, undo) {
  if (!cleanups.has(t)) {
    cleanups.set(t, []);
    t.after(async () => {
      for (const step of cleanups.get(t).reverse()) await step();
    });
  }
  cleanups.get(t).push(undo);
}

export function tempDir(t, prefix = 'vx-e2e-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  atEnd(t, () => fs.rmSync(dir, { recursive: true, force: true, maxRetries: 3 }));
  return dir;
}

// Starts the launcher serving `root` with -open=no -port=0 and any extra arguments, waits for
// its report and returns { port, origin } where origin is the loopback address in the scheme
// the report names. The launcher is killed when the test ends.
export async function startLauncher(t, root, extraArgs = []) {
  const args = [String(LAUNCHER_LIFETIME_S), launcherPath, '-open=no', '-port=0', `-root=${root}`];
  const child = spawn('timeout', [...args, ...extraArgs], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (chunk) => (output += chunk));
  child.stderr.on('data', (chunk) => (output += chunk));
  const exited = new Promise((resolve) => child.once('exit', resolve));
  atEnd(t, async () => {
    // The launcher serves until it is ended: gone already means it crashed (a sanitizer report).
    const crashed = child.exitCode !== null || child.signalCode !== null;
    child.kill('SIGTERM');
    const stubborn = setTimeout(() => child.kill('SIGKILL'), 10_000);
    await exited;
    clearTimeout(stubborn);
    if (crashed) throw new Error(`the launcher ended during the test:\n${output}`);
  });

  const report = /Server address for [^:\n]*:\n\s*(https?):\/\/\S+:(\d+)\s/;
  const deadline = Date.now() + STEP_MS;
  for (;;) {
    const found = report.exec(output);
    if (found) return { port: Number(found[2]), origin: `${found[1]}://127.0.0.1:${found[2]}` };
    if (child.exitCode !== null || Date.now() > deadline) {
      throw new Error(`the launcher gave no address (exit ${child.exitCode}):\n${output}`);
    }
    await delay(50);
  }
}

// A headless Chromium with a fresh profile; closed (and its profile removed) when the test ends.
// `extraArgs` are added to its command line.
export async function openBrowser(t, options = {}, extraArgs = []) {
  const profile = tempDir(t, 'vx-chromium-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      ...extraArgs,
    ],
    viewport: { width: 1024, height: 768 },
    timeout: STEP_MS,
    ...options,
  });
  context.setDefaultTimeout(STEP_MS);
  atEnd(t, () => context.close());
  return context;
}

// Runs a program to its end within the step limit; resolves with its exit code and output.
export function run(program, args, options = {}) {
  return new Promise((resolve) => {
    execFile(
      program,
      args,
      { timeout: STEP_MS, maxBuffer: 16 << 20, encoding: 'latin1', ...options },
      (error, stdout, stderr) => resolve({ code: error ? (error.code ?? -1) : 0, stdout, stderr }),
    );
  });
}

export function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}
