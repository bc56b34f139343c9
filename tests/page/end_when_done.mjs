// Loaded before each page-test file (node --import): ends the file's process once its tests and
// its top-level after() hooks are over, even when something it started still holds a handle open
// (an application that did not quit, a socket left behind). Node 20 has --test-force-exit for
// this; Debian 12's Node 18 does not, and there a file that leaked a handle never ended.
// By the time the root's after() hooks run, node has already set process.exitCode for any failed
// test, so ending here keeps the file's result, and under `node --test` the runner that reads the
// file's results writes the summary.
import { createRequire, syncBuiltinESMExports } from 'node:module';

const nodeTest = createRequire(import.meta.url)('node:test');
// Under `node --test` this is loaded into the runner too, which ends by itself once its file has.
const isRunner = process.execArgv.includes('--test');
const registerAfter = nodeTest.after;
let registered = 0;
let finished = 0;
let testsOver = false;
let ending = null;

function endOnceSettled() {
  if (!testsOver || finished !== registered || ending) return;
  // Unreferenced: a file that left nothing open ends by itself, at once.
  ending = setTimeout(() => process.exit(), 1000);
  ending.unref();
}

if (!isRunner) {
  // Registered before the file's own hooks, so it runs first, when every test is over.
  registerAfter(() => {
    testsOver = true;
    endOnceSettled();
  });
  // The file's after() hooks (at the top and inside suites) are counted, so the end waits for the
  // last of them: they quit the applications.
  nodeTest.after = countedAfter;
  syncBuiltinESMExports();
}

function countedAfter(fn, options) {
  registered += 1;
  const counted = async function (...args) {
    try {
      return await fn.apply(this, args);
    } finally {
      finished += 1;
      endOnceSettled();
    }
  };
  return registerAfter(typeof fn === 'function' ? counted : fn, options);
}
