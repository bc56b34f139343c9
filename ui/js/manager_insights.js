// The file manager's storage-insights card: one scan of the active pane's folder, on demand, with
// its breakdown, largest files, duplicate groups and junk, and the buttons that trash extras.
import { invoke } from './bridge.js';
import { $, fill, h } from './dom.js';
import { errText, fmt } from './format.js';
import { latestQuestion } from './latest.js';
import { active, panes, refreshBoth } from './manager_panes.js';
import { fineColor, segmentWidth, verdictText } from './manager_rules.js';
import { toast } from './shell.js';
import { armConfirm } from './widgets.js';

// The storage insights of the active pane's folder.
const scans = latestQuestion();

export async function doFine() {
  const current = scans.ask();
  const pane = active().mode === 'dir' ? active() : panes.A;
  const path = pane.path;
  const box = $('fineBox');
  box.hidden = false;
  const title = h('h3', {}, '📊 Storage insights');
  fill(box, title, h('div', { class: 'hint' }, `Scanning ${path} — one pass, on demand, deletes nothing…`));
  // The card opens below the panes, out of view: it is brought up where the person looks, now
  // and again once the scan has filled it.
  box.scrollIntoView({ block: 'start' });
  let r;
  try {
    r = await invoke('health_scan', { root: path, top: 8 });
  } catch (e) {
    if (current()) fill(box, title, h('div', { class: 'hint' }, errText(e)));
    return;
  }
  if (!current()) return;
  title.textContent = `📊 Storage insights — ${path}`;
  const parts = [title, h('div', { class: 'fine-totals' }, `${r.total_files} files · ${fmt(r.total_bytes)} total`)];
  parts.push(
    h(
      'div',
      { class: 'fine-bar' },
      r.breakdown.map((k) => {
        // Styles are set through the element, never as a style attribute (the page's policy).
        const seg = h('span', { class: 'fine-seg', title: `${k.kind}: ${fmt(k.bytes)}` });
        seg.style.width = `${segmentWidth(k.bytes, r.total_bytes)}%`;
        seg.style.background = fineColor(k.kind);
        return seg;
      }),
    ),
    h(
      'div',
      { class: 'fine-legend' },
      r.breakdown.map((k) => {
          const sq = h('span', { class: 'fine-sq' });
          sq.style.background = fineColor(k.kind);
          return h('span', { class: 'fine-key' }, sq, ` ${k.kind} ${fmt(k.bytes)}`);
        },
      ),
    ),
  );
  if (r.largest.length) {
    parts.push(h('h4', {}, 'Largest files'));
    for (const l of r.largest) parts.push(h('div', { class: 'fine-row' }, h('span', {}, '📄'), h('span', { class: 'fine-path' }, l.path), h('span', { class: 'fine-size' }, fmt(l.size))));
  }
  if (r.duplicates.length) {
    parts.push(h('h4', {}, `Duplicates — ${fmt(r.dup_wasted)} reclaimable`));
    r.duplicates.slice(0, 8).forEach((g, i) => {
      const btn = h('button', { type: 'button', class: 'btn sec small' }, 'Trash extras');
      btn.addEventListener('click', () =>
        armConfirm(`dup${i}`, `Trash ${g.paths.length - 1} extra cop(ies), keep the first`, async () => {
          try {
            await invoke('fm_trash', { paths: g.paths.slice(1) });
            toast('Extras → trash.');
            btn.disabled = true;
            await refreshBoth();
          } catch (e) {
            toast(errText(e));
          }
        }),
      );
      parts.push(
        h('div', { class: 'fine-row fine-dup' }, h('span', {}, '♊'), h('span', { class: 'fine-path' }, `${g.paths.length} × ${fmt(g.size)} — `, g.paths.map((p) => h('div', {}, p))), btn),
      );
    });
  }
  if (r.junk.length) {
    parts.push(h('h4', {}, `Junk — ${fmt(r.junk_bytes)} reported (nothing deleted)`));
    r.junk.slice(0, 10).forEach((j, i) => {
      const btn = h('button', { type: 'button', class: 'btn sec small' }, 'Trash');
      btn.addEventListener('click', () =>
        armConfirm(`junk${i}`, `Trash ${j.path}`, async () => {
          try {
            await invoke('fm_trash', { paths: [j.path] });
            toast('→ trash.');
            btn.disabled = true;
            await refreshBoth();
          } catch (e) {
            toast(errText(e));
          }
        }),
      );
      parts.push(h('div', { class: 'fine-row' }, h('span', {}, '🧹'), h('span', { class: 'fine-path' }, `${j.path} — `, h('span', { class: 'muted' }, j.why)), h('span', { class: 'fine-size' }, fmt(j.bytes)), btn));
    });
  }
  parts.push(h('div', { class: 'fine-verdict' }, verdictText(r)));
  fill(box, ...parts);
  box.scrollIntoView({ block: 'start' });
}
