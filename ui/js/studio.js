// The photo editor: one photo (or a collage layout) on a canvas at full resolution. Pictures come
// from the page's own origin (the local-file route), so the canvas is never tainted and export
// works; the source file is never written, every save is a new copy through save_edited.
//
// This file is the editor's window: its bars, opening a photo, undo and redo, reset and cancel,
// and the pointer on the canvas. Its state and drawing are in studio_canvas.js, the tools in
// studio_tools.js, collages and their layers in studio_collage.js, the saves in studio_export.js.
import { h } from './dom.js';
import { toast } from './shell.js';
import {
  St, canvas, newCanvas, loadImage, showEditor, hideEditor, toBase, stRender, snapshot, pushSnapshot,
} from './studio_canvas.js';
import { stBlankCanvas, enterCollageTool } from './studio_collage.js';
import { saveCopy, saveAndSend } from './studio_export.js';
import { clickBox, NEUTRAL, resizeLayer, wheelLayer } from './studio_rules.js';
import {
  resetState, setTool, chooseTool, drawOptions, drawCropBox, rotate, flip, makeFine, makeTextBox, removeTextBox,
  dropOverlay, overlayStart,
} from './studio_tools.js';
import { asrc } from './widgets.js';

// What the gallery, start-up and the tests use of the editor.
export { St, stRender, studioHooks } from './studio_canvas.js';
export { addCollagePhotos, stBlankCanvas, stCollage } from './studio_collage.js';
export { stExport } from './studio_export.js';

function build() {
  const tool = (name, text) =>
    h('button', { type: 'button', class: 'st-tool', 'data-tool': name, onclick: () => setTool(name) }, text);
  const btn = (id, text, onclick, cls = 'btn sec') => h('button', { type: 'button', id, class: cls, onclick }, text);
  const el = h(
    'div',
    { id: 'studio', class: 'overlay st-overlay' },
    h(
      'div',
      { class: 'st-top' },
      h('div', { class: 'st-title' }, 'Glass', h('span', { class: 'brand-tail' }, 'meadow'), ' Studio'),
      tool('crop', '◱ Crop'),
      btn('stRotate', '⟳ Rotate', () => rotate(), 'st-tool'),
      btn('stFlipH', '⇄ Flip', () => flip(), 'st-tool'),
      tool('brush', '🖌 Brush'),
      tool('text', '🅣 Text'),
      tool('adjust', '🎚 Adjust'),
      btn('stOverlay', '🖼 Overlay', () => overlayStart(), 'st-tool'),
      btn('stMakeFine', '✨ Make it fine', () => makeFine(), 'st-tool'),
    ),
    h('div', { id: 'stStage', class: 'st-stage' }, h('canvas', { id: 'stCanvas' })),
    h('div', { id: 'stOpts', class: 'st-opts' }),
    h(
      'div',
      { class: 'st-bottom' },
      btn('stUndo', '↶ Undo', () => undo()),
      btn('stRedo', '↷ Redo', () => redo()),
      btn('stReset', 'Reset', () => reset()),
      h('span', { class: 'pg-grow' }),
      btn('stCancel', 'Cancel', () => cancel()),
      btn('stSave', '💾 Save copy', () => saveCopy()),
      btn('stSend', '⚡ Save & send', () => saveAndSend(), 'btn'),
    ),
  );
  document.body.append(el);
  const c = canvas();
  c.addEventListener('pointerdown', onDown);
  c.addEventListener('pointermove', onMove);
  window.addEventListener('pointerup', onUp);
  c.addEventListener('wheel', onWheel, { passive: false });
}

async function restore(snap) {
  const wasCollage = St.collage;
  St.layers = snap.layers.map((l) => ({ ...l }));
  St.slots = snap.slots.map((s) => ({ ...s }));
  St.selectedLayer = snap.selectedLayer;
  St.collage = snap.collage;
  St.canvasSpec = snap.canvasSpec;
  St.adjust = { ...NEUTRAL };
  if (St.collage !== wasCollage) {
    if (St.collage) enterCollageTool();
    else chooseTool('brush');
  } else if (St.collage) drawOptions();
  const img = await loadImage(snap.url);
  if (img) {
    const c = newCanvas(img.naturalWidth, img.naturalHeight);
    c.getContext('2d').drawImage(img, 0, 0);
    St.base = c;
  }
  stRender();
}

function undo() {
  if (St.textBox) {
    removeTextBox();
    toast('Text box removed.');
    return;
  }
  const present = snapshot();
  const snap = St.history.back(present);
  if (!snap) {
    toast('Nothing to undo.');
    return;
  }
  restore(snap);
}

function redo() {
  const snap = St.history.forward(snapshot());
  if (!snap) {
    toast('Nothing to redo.');
    return;
  }
  restore(snap);
}

// Opens a photo. The caller sets St.srcPath first.
export async function stOpen(path, name) {
  const img = await loadImage(asrc(path));
  if (!img) {
    toast('Could not open that image.');
    return false;
  }
  resetState();
  const c = newCanvas(img.naturalWidth, img.naturalHeight);
  c.getContext('2d').drawImage(img, 0, 0);
  St.base = c;
  St.collage = false;
  St.layers = [];
  St.slots = [];
  St.selectedLayer = -1;
  St.canvasSpec = null;
  St.srcName = name || 'photo';
  chooseTool('brush');
  stRender();
  showEditor();
  return true;
}

// ---- pointer: brush, crop, text, overlay, collage


let press = null; // what a press on the canvas started

function onDown(e) {
  if (!St.base) return;
  const p = toBase(e);
  if (St.overlay && St.tool === 'overlay') return; // the overlay's own handling moves it
  if (St.tool === 'brush') {
    pushSnapshot();
    St.drawing = true;
    St.last = p;
  } else if (St.tool === 'crop') {
    St.crop = { x0: p.x, y0: p.y, x1: p.x, y1: p.y };
    press = 'crop';
    drawCropBox();
  } else if (St.tool === 'text') {
    const r = canvas().getBoundingClientRect();
    press = { kind: 'text', x: e.clientX - r.left, y: e.clientY - r.top };
  } else if (St.collage) {
    e.preventDefault();
    collageDown(p);
  }
}

function onMove(e) {
  if (!St.base) return;
  const p = toBase(e);
  if (St.drawing && St.tool === 'brush') {
    const ctx = St.base.getContext('2d');
    ctx.strokeStyle = St.brush.color;
    ctx.lineWidth = St.brush.size;
    ctx.lineCap = 'round';
    ctx.lineJoin = 'round';
    ctx.beginPath();
    ctx.moveTo(St.last.x, St.last.y);
    ctx.lineTo(p.x, p.y);
    ctx.stroke();
    St.last = p;
    stRender();
  } else if (press === 'crop') {
    St.crop.x1 = p.x;
    St.crop.y1 = p.y;
    drawCropBox();
  } else if (press?.kind === 'layer') {
    collageMove(p);
  }
}

function onUp(e) {
  St.drawing = false;
  if (press?.kind === 'text') {
    const r = canvas().getBoundingClientRect();
    const x = e.clientX - r.left;
    const y = e.clientY - r.top;
    const moved = Math.abs(x - press.x) > 4 || Math.abs(y - press.y) > 4;
    let box;
    if (moved) {
      const cx = Math.min(Math.max(0, x), r.width);
      const cy = Math.min(Math.max(0, y), r.height);
      box = {
        x: Math.min(press.x, cx),
        y: Math.min(press.y, cy),
        w: Math.max(40, Math.abs(cx - press.x)),
        h: Math.max(28, Math.abs(cy - press.y)),
      };
    } else {
      box = clickBox(Math.min(press.x, x), Math.min(press.y, y), r.width, r.height);
    }
    press = null;
    makeTextBox(box);
    return;
  }
  if (press?.kind === 'layer') drawOptions();
  press = null;
}

function onWheel(e) {
  if (!St.collage || St.selectedLayer < 0) return;
  e.preventDefault();
  pushSnapshot();
  St.layers[St.selectedLayer] = wheelLayer(St.layers[St.selectedLayer], e.deltaY);
  stRender();
}

function collageDown(p) {
  let hit = -1;
  for (let i = St.layers.length - 1; i >= 0; i -= 1) {
    const l = St.layers[i];
    if (p.x >= l.x && p.x <= l.x + l.w && p.y >= l.y && p.y <= l.y + l.h) {
      hit = i;
      break;
    }
  }
  St.selectedLayer = hit;
  stRender();
  drawOptions();
  if (hit < 0) return;
  pushSnapshot();
  const l = St.layers[hit];
  const corner = Math.max(24, St.base.width / 35);
  const resize = Math.abs(p.x - (l.x + l.w)) <= corner && Math.abs(p.y - (l.y + l.h)) <= corner;
  press = { kind: 'layer', resize, start: { ...l }, from: p };
}

function collageMove(p) {
  const i = St.selectedLayer;
  if (i < 0) return;
  const { start, from } = press;
  if (press.resize) St.layers[i] = { ...St.layers[i], ...resizeLayer(start, p.x - from.x), img: start.img };
  else St.layers[i] = { ...start, x: start.x + p.x - from.x, y: start.y + p.y - from.y };
  stRender();
}

// ---- reset, cancel


function reset() {
  removeTextBox();
  if (St.srcPath) {
    stOpen(St.srcPath, St.srcName);
  } else if (St.canvasSpec) {
    const { width, height, background, template } = St.canvasSpec;
    stBlankCanvas(width, height, background, template);
  } else {
    toast('Nothing to reset.');
  }
}

function cancel() {
  removeTextBox();
  hideEditor();
  dropOverlay();
}

export function installStudio() {
  build();
}
