// Starts the fake account service (tests/fake_service) as a process of its own on loopback and
// gives its origin; control routes (/_fake/...) let a test look at its state.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';

export function fakeServiceBinary() {
  const app = process.env.BRINDLECOVE_APP ?? '';
  return path.resolve(path.dirname(app), '..', 'tests', 'fake_service', 'fake_service');
}

export function fakeServiceBuilt() {
  return existsSync(fakeServiceBinary());
}

export async function startFakeService() {
  const child = spawn(fakeServiceBinary(), [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const origin = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /listening (\S+)\n/.exec(out);
      if (m) resolve(m[1]);
    });
    child.once('exit', (code) => reject(new Error(`the fake service exited with ${code}`)));
  });
  return {
    origin,
    state: async () => (await fetch(`${origin}/_fake/accounts`)).json(),
    stop: async () => {
      if (child.exitCode !== null) return;
      const exited = new Promise((r) => child.once('exit', r));
      child.stdin.end();
      await exited;
    },
  };
}
