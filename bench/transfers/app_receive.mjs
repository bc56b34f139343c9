// One receive by ticket through the running desktop application, driven from inside its page the
// way the page does it: invoke('receive_file') and the "transfer-progress" events until the final
// one. Prints one JSON line: {"seconds", "events", "received", "dest", "frames"} where seconds run
// from the invoke to the final event and frames counts the animation frames the page drew
// meanwhile (it stays responsive when they keep coming).
//
// Environment: BRINDLECOVE_APP (the binary), BENCH_TICKET, BENCH_DEST_DIR, BENCH_FILE_NAME, and
// BENCH_WARM_TICKET: received first and not timed, so the figure is the data's and not the first
// use of the application's endpoint, store and database.
// Uses the page tests' launcher (tests/page/app.mjs); run `npm ci` in tests/page first.
import { startApp, waitReady } from '../../tests/page/app.mjs';

const app = await startApp({ BRINDLECOVE_BIND_ADDRESSES: '127.0.0.1:0' });
try {
  await waitReady(app.page).catch(() => {});
  await app.page.evaluate(
    (ticket, destDir) =>
      window.brindlecove.invoke('receive_file', { ticket, destDir, fileName: 'warm-up.bin' }),
    process.env.BENCH_WARM_TICKET,
    process.env.BENCH_DEST_DIR,
  );
  const result = await app.page.evaluate(
    async (ticket, destDir, fileName) => {
      const { invoke, listen } = window.brindlecove;
      let events = 0;
      let frames = 0;
      let drawing = true;
      const draw = () => {
        frames += 1;
        if (drawing) requestAnimationFrame(draw);
      };
      requestAnimationFrame(draw);
      let finish;
      const finished = new Promise((resolve) => {
        finish = resolve;
      });
      const unlisten = await listen('transfer-progress', (e) => {
        events += 1;
        if (e.payload.done) finish({ at: performance.now(), payload: e.payload });
      });
      const start = performance.now();
      const dest = await invoke('receive_file', { ticket, destDir, fileName });
      const last = await finished;
      drawing = false;
      unlisten();
      return {
        seconds: (last.at - start) / 1000,
        events,
        received: last.payload.received,
        error: last.payload.error,
        dest,
        frames,
      };
    },
    process.env.BENCH_TICKET,
    process.env.BENCH_DEST_DIR,
    process.env.BENCH_FILE_NAME,
  );
  console.log(JSON.stringify(result));
} finally {
  await app.stop();
}
