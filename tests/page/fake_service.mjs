// The fake account service as a process of its own (tests/fake_service), for page tests whose
// applications talk to a service: it listens on 127.0.0.1 and serves until its input closes.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';

// The fake's executable: BRINDLECOVE_FAKE_SERVICE, else the one built beside the application.
export function fakeServiceBinary() {
  if (process.env.BRINDLECOVE_FAKE_SERVICE) return process.env.BRINDLECOVE_FAKE_SERVICE;
  const app = process.env.BRINDLECOVE_APP ?? '';
  const beside = path.resolve(path.dirname(app), '../tests/fake_service/fake_service');
  return existsSync(beside) ? beside : null;
}

// Resolves with {origin, control(method, route, body), stop()}.
export function startFakeService(binary = fakeServiceBinary()) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    let out = '';
    const fail = (why) => reject(new Error(`the fake service did not start: ${why}`));
    child.once('error', (e) => fail(e.message));
    child.once('exit', (code) => fail(`it exited with ${code}`));
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const match = /^listening (\S+)\n/m.exec(out);
      if (!match) return;
      child.stdout.removeAllListeners('data');
      child.removeAllListeners('exit');
      const origin = match[1];
      resolve({
        origin,
        async control(method, route, body) {
          const res = await fetch(origin + route, { method, headers: { 'content-type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body) });
          const text = await res.text();
          if (!res.ok) throw new Error(`${method} ${route}: ${res.status} ${text}`);
          return text ? JSON.parse(text) : null;
        },
        stop() {
          if (child.exitCode !== null) return Promise.resolve();
          const exited = new Promise((r) => child.once('exit', r));
          child.stdin.end();
          return exited;
        },
      });
    });
  });
}
