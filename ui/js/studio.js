// The photo editor: one photo (or a collage layout) on a canvas at full resolution. Pictures come
// from the page's own origin (the local-file route), so the canvas is never tainted and export
// works; the source file is never written, every save is a new copy through save_edited.
import { invoke } from './bridge.js';
import { $, h, fill } from './dom.js';
import { errText } from './format.js';
import { baseName } from './photos_rules.js';
import { toast } from './shell.js';
import {
  breakLines, centreBox, clickBox, cropRect, customSide, exportType, filterText, fitLayer, freeSlot, isNeutral, LINE_HEIGHT,
  MAKE_FINE, MAX_COLLAGE_PHOTOS, NEUTRAL, placeOverlay, PRESETS, resizeLayer, templateSlots, undoStack, wheelLayer,
  wheelOverlay,
} from './studio_rules.js';
import { asrc, openMenu } from './widgets.js';

const SWATCHES = ['#FFC53D', '#FF3B30', '#34C759', '#0A84FF', '#FFFFFF', '#000000'];
const COLLAGE_MSG = 'Finish the collage layout first, then add text, brush or adjustments.';

export const St = {
  base: null,
  history: undoStack(),
  tool: 'brush',
  brush: { color: '#FFC53D', size: 8 },
  text: { color: '#FFC53D', size: 42, shadow: true },
  adjust: { ...NEUTRAL },
  srcName: 'photo',
  srcPath: null,
  drawing: false,
  last: null,
  overlay: null,
  overlayCleanup: null,
  collage: false,
  layers: [],
  slots: [],
  selectedLayer: -1,
  canvasSpec: null,
  crop: null, // {x0, y0, x1, y1} in base px while a crop box is drawn
  textBox: null, // the live text box element
};

// Hooks the gallery fills in: its person chooser and its selection.
export const studioHooks = { pickPeer: null, selected: () => [] };

const canvas = () => $('stCanvas');

function newCanvas(w, hgt) {
  const c = document.createElement('canvas');
  c.width = Math.max(1, Math.round(w));
  c.height = Math.max(1, Math.round(hgt));
  return c;
}

// Loads a local picture from the app origin; resolves with the image or null.
function loadImage(src) {
  return new Promise((resolve) => {
    const img = new Image();
    img.crossOrigin = 'anonymous';
    img.onload = () => resolve(img);
    img.onerror = () => resolve(null);
    img.src = src;
  });
}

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

function showEditor() {
  $('studio').classList.add('show');
}

// Screen position → base px.
function toBase(e) {
  const r = canvas().getBoundingClientRect();
  return {
    x: ((e.clientX - r.left) * St.base.width) / r.width,
    y: ((e.clientY - r.top) * St.base.height) / r.height,
  };
}
const screenScale = () => canvas().getBoundingClientRect().width / St.base.width;

export function stRender() {
  const c = canvas();
  if (!St.base) return;
  c.width = St.base.width;
  c.height = St.base.height;
  const ctx = c.getContext('2d');
  ctx.filter = filterText(St.adjust);
  ctx.drawImage(St.base, 0, 0);
  ctx.filter = 'none';
  if (St.collage) drawCollage(ctx, true);
}

// Layers over the base; with `frames`, the empty slots and the selection (never exported).
function drawCollage(ctx, frames) {
  const w = St.base.width;
  if (frames) {
    for (const s of St.slots) {
      if (St.layers.some((l) => l.slot === s.id)) continue;
      ctx.save();
      ctx.setLineDash([16, 10]);
      ctx.strokeStyle = '#8FA3B8';
      ctx.lineWidth = Math.max(2, w / 400);
      ctx.strokeRect(s.x, s.y, s.w, s.h);
      ctx.fillStyle = '#8FA3B8';
      ctx.font = `${Math.max(24, w / 28)}px sans-serif`;
      ctx.textAlign = 'center';
      ctx.textBaseline = 'middle';
      ctx.fillText('+', s.x + s.w / 2, s.y + s.h / 2);
      ctx.restore();
    }
  }
  St.layers.forEach((l) => ctx.drawImage(l.img, l.x, l.y, l.w, l.h));
  const sel = St.layers[St.selectedLayer];
  if (frames && sel) {
    ctx.save();
    ctx.strokeStyle = St.brush.color;
    ctx.lineWidth = Math.max(3, w / 300);
    ctx.strokeRect(sel.x, sel.y, sel.w, sel.h);
    const side = Math.max(18, w / 45);
    ctx.fillStyle = St.brush.color;
    ctx.fillRect(sel.x + sel.w - side / 2, sel.y + sel.h - side / 2, side, side);
    ctx.restore();
  }
}

function snapshot() {
  try {
    return {
      url: St.base.toDataURL('image/png'),
      layers: St.layers.map((l) => ({ ...l })),
      slots: St.slots.map((s) => ({ ...s })),
      selectedLayer: St.selectedLayer,
      collage: St.collage,
      canvasSpec: St.canvasSpec ? { ...St.canvasSpec } : null,
    };
  } catch {
    return null;
  }
}

function pushSnapshot() {
  const snap = snapshot();
  if (snap) St.history.push(snap);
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

function resetState() {
  removeTextBox();
  dropOverlay();
  St.history.clear();
  St.adjust = { ...NEUTRAL };
  St.crop = null;
  removeCropBox();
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

// Starts a collage canvas of a size, a background and a template.
export function stBlankCanvas(width, height, background = '#FFFFFF', template = 0) {
  resetState();
  St.base = newCanvas(width, height);
  fillBackground(background);
  St.collage = true;
  St.layers = [];
  St.slots = templateSlots(template, width, height);
  St.selectedLayer = -1;
  St.srcName = 'collage';
  St.srcPath = null;
  St.canvasSpec = { width, height, background, template };
  enterCollageTool();
  showEditor();
  stRender();
}

function fillBackground(background) {
  const ctx = St.base.getContext('2d');
  ctx.clearRect(0, 0, St.base.width, St.base.height);
  if (background !== 'transparent') {
    ctx.fillStyle = background;
    ctx.fillRect(0, 0, St.base.width, St.base.height);
  }
}

function enterCollageTool() {
  St.tool = 'collage';
  highlight(null);
  drawOptions();
  canvas().style.cursor = 'default';
}

function highlight(tool) {
  for (const b of document.querySelectorAll('#studio .st-tool[data-tool]')) b.classList.toggle('on', b.dataset.tool === tool);
}

function setTool(tool) {
  if (St.collage) {
    toast(COLLAGE_MSG);
    return;
  }
  chooseTool(tool);
}

function chooseTool(tool) {
  if (St.tool === 'adjust' && tool !== 'adjust') bakeAdjust();
  if (St.tool === 'text' && tool !== 'text') commitTextBox();
  // Leaving the overlay unapplied drops it, so its pointer handling never acts under another tool.
  if (St.overlay) dropOverlay();
  St.tool = tool;
  highlight(tool);
  St.crop = null;
  removeCropBox();
  drawOptions();
  canvas().style.cursor = tool === 'brush' || tool === 'text' ? 'crosshair' : 'default';
}

function bakeAdjust() {
  if (isNeutral(St.adjust)) return;
  const c = newCanvas(St.base.width, St.base.height);
  const ctx = c.getContext('2d');
  ctx.filter = filterText(St.adjust);
  ctx.drawImage(St.base, 0, 0);
  St.base = c;
  St.adjust = { ...NEUTRAL };
}

function swatches(target) {
  return SWATCHES.map((color) => {
    const b = h('button', {
      type: 'button',
      class: `st-swatch${target.color === color ? ' on' : ''}`,
      title: color,
      onclick: () => {
        target.color = color;
        if (St.textBox) styleTextBox();
        drawOptions();
      },
    });
    // Through the style object: the page's policy refuses inline style attributes.
    b.style.background = color;
    return b;
  });
}

function slider(label, min, max, value, onInput) {
  return h('label', { class: 'st-slider' }, label, h('input', { type: 'range', min, max, value, oninput: (e) => onInput(Number(e.target.value)) }));
}

function drawOptions() {
  const opts = $('stOpts');
  const b = (text, onclick, disabled = false) => h('button', { type: 'button', class: 'btn sec', onclick, disabled }, text);
  switch (St.tool) {
    case 'brush':
      fill(opts, 'Colour', swatches(St.brush), slider('Size', 2, 60, St.brush.size, (v) => { St.brush.size = v; }));
      break;
    case 'adjust':
      fill(
        opts,
        slider('Brightness', 20, 200, St.adjust.b, (v) => { St.adjust.b = v; stRender(); }),
        slider('Contrast', 20, 200, St.adjust.c, (v) => { St.adjust.c = v; stRender(); }),
        slider('Saturation', 0, 300, St.adjust.s, (v) => { St.adjust.s = v; stRender(); }),
        Object.entries(PRESETS).map(([name, values]) => b(name, () => { St.adjust = { ...NEUTRAL, ...values }; stRender(); })),
      );
      break;
    case 'crop':
      fill(opts, 'Drag a box on the photo, then', b('Apply crop', applyCrop));
      break;
    case 'text':
      fill(
        opts,
        'Drag a box on the photo (or click), type in it, drag to move',
        swatches(St.text),
        slider('Size', 10, 120, St.text.size, (v) => { St.text.size = v; styleTextBox(); }),
        h('label', {}, h('input', { type: 'checkbox', checked: St.text.shadow, onchange: (e) => { St.text.shadow = e.target.checked; styleTextBox(); } }), ' Outline'),
        b('Apply text', applyTextBox),
      );
      break;
    case 'overlay':
      fill(opts, 'Drag to move · scroll to resize', b('Apply overlay', applyOverlay));
      break;
    case 'collage': {
      const sel = St.selectedLayer >= 0;
      fill(
        opts,
        'Select a photo · drag to move · corner or wheel to resize',
        b('+ Add photos', addPhotosPicked),
        b('Replace', replacePicked, !sel),
        b('Remove', removeLayer, !sel),
        b('Backward', () => swapLayer(-1), !(sel && St.selectedLayer > 0)),
        b('Forward', () => swapLayer(1), !(sel && St.selectedLayer < St.layers.length - 1)),
        b('White', () => setBackground('#FFFFFF')),
        b('Black', () => setBackground('#000000')),
        b('Transparent', () => setBackground('transparent')),
        b('Finish layout', finishLayout),
      );
      break;
    }
    default:
      opts.replaceChildren();
  }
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

// ---- crop

function cropBoxEl() {
  let el = $('stCropBox');
  if (!el) {
    el = h('div', { id: 'stCropBox', class: 'st-crop' });
    $('stStage').append(el);
  }
  return el;
}

function removeCropBox() {
  $('stCropBox')?.remove();
}

function drawCropBox() {
  const r = canvas().getBoundingClientRect();
  const s = $('stStage').getBoundingClientRect();
  const k = r.width / St.base.width;
  const el = cropBoxEl();
  el.style.left = `${r.left - s.left + Math.min(St.crop.x0, St.crop.x1) * k}px`;
  el.style.top = `${r.top - s.top + Math.min(St.crop.y0, St.crop.y1) * k}px`;
  el.style.width = `${Math.abs(St.crop.x1 - St.crop.x0) * k}px`;
  el.style.height = `${Math.abs(St.crop.y1 - St.crop.y0) * k}px`;
}

function applyCrop() {
  if (!St.crop) {
    toast('Drag a crop box first.');
    return;
  }
  const rect = cropRect(St.crop);
  if (!rect) {
    toast('Crop box too small.');
    return;
  }
  pushSnapshot();
  const c = newCanvas(rect.w, rect.h);
  c.getContext('2d').drawImage(St.base, -rect.x, -rect.y);
  St.base = c;
  St.crop = null;
  removeCropBox();
  chooseTool('brush');
  stRender();
}

// ---- rotate, flip, make it fine

function rotate() {
  commitTextBox();
  pushSnapshot();
  const old = St.base;
  const c = newCanvas(old.height, old.width);
  const ctx = c.getContext('2d');
  ctx.translate(old.height, 0);
  ctx.rotate(Math.PI / 2);
  ctx.drawImage(old, 0, 0);
  St.base = c;
  stRender();
}

function flip() {
  commitTextBox();
  pushSnapshot();
  const old = St.base;
  const c = newCanvas(old.width, old.height);
  const ctx = c.getContext('2d');
  ctx.translate(old.width, 0);
  ctx.scale(-1, 1);
  ctx.drawImage(old, 0, 0);
  St.base = c;
  stRender();
}

function makeFine() {
  if (St.collage) {
    toast(COLLAGE_MSG);
    return;
  }
  St.adjust = { ...MAKE_FINE };
  chooseTool('adjust');
  bakeAdjust();
  stRender();
  toast('Auto-enhanced — looking fine.');
}

// ---- text box

function makeTextBox(box) {
  commitTextBox();
  const area = h('textarea', { class: 'st-text-area', placeholder: 'Type here…' });
  for (const type of ['keydown', 'click', 'dblclick', 'pointerdown']) area.addEventListener(type, (e) => e.stopPropagation());
  const grip = h('div', { class: 'st-text-grip' });
  const close = h('button', { type: 'button', class: 'st-text-x', onclick: (e) => { e.stopPropagation(); removeTextBox(); } }, '✕');
  const el = h('div', { class: 'st-text-box' }, area, grip, close);
  const r = canvas().getBoundingClientRect();
  const s = $('stStage').getBoundingClientRect();
  el.dataset.x = String(box.x);
  el.dataset.y = String(box.y);
  el.dataset.w = String(box.w);
  el.dataset.h = String(box.h);
  const place = () => {
    el.style.left = `${r.left - s.left + Number(el.dataset.x)}px`;
    el.style.top = `${r.top - s.top + Number(el.dataset.y)}px`;
    el.style.width = `${el.dataset.w}px`;
    el.style.height = `${el.dataset.h}px`;
  };
  place();
  const drag = (e, resize) => {
    e.preventDefault();
    e.stopPropagation();
    const start = { x: e.clientX, y: e.clientY, bx: +el.dataset.x, by: +el.dataset.y, bw: +el.dataset.w, bh: +el.dataset.h };
    const move = (m) => {
      const dx = m.clientX - start.x;
      const dy = m.clientY - start.y;
      if (resize) {
        el.dataset.w = String(Math.min(r.width - start.bx, Math.max(40, start.bw + dx)));
        el.dataset.h = String(Math.min(r.height - start.by, Math.max(28, start.bh + dy)));
      } else {
        el.dataset.x = String(Math.min(r.width - start.bw, Math.max(0, start.bx + dx)));
        el.dataset.y = String(Math.min(r.height - start.bh, Math.max(0, start.by + dy)));
      }
      place();
    };
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };
  el.addEventListener('pointerdown', (e) => drag(e, false));
  grip.addEventListener('pointerdown', (e) => drag(e, true));
  $('stStage').append(el);
  St.textBox = el;
  styleTextBox();
  area.focus();
}

function styleTextBox() {
  const el = St.textBox;
  if (!el || !St.base) return;
  const area = el.querySelector('textarea');
  area.style.color = St.text.color;
  area.style.fontSize = `${St.text.size * screenScale()}px`;
  area.style.textShadow = St.text.shadow ? '0 0 3px rgba(0,0,0,.85), 0 1px 2px rgba(0,0,0,.9)' : 'none';
}

function removeTextBox() {
  St.textBox?.remove();
  St.textBox = null;
}

// A box with text is baked; an empty one is dropped.
function commitTextBox() {
  if (!St.textBox) return;
  if (St.textBox.querySelector('textarea').value.trim()) bakeText();
  removeTextBox();
  stRender();
}

function bakeText() {
  const el = St.textBox;
  const k = 1 / screenScale();
  const box = { x: +el.dataset.x * k, y: +el.dataset.y * k, w: +el.dataset.w * k, h: +el.dataset.h * k };
  const margin = 5 * k;
  const usable = Math.max(8, box.w - 2 * margin);
  pushSnapshot();
  const ctx = St.base.getContext('2d');
  const size = St.text.size;
  ctx.save();
  ctx.font = `bold ${size}px system-ui, 'Segoe UI', sans-serif`;
  ctx.textBaseline = 'top';
  ctx.beginPath();
  ctx.rect(box.x, box.y, box.w, box.h);
  ctx.clip();
  const lines = breakLines(el.querySelector('textarea').value, usable, (t) => ctx.measureText(t).width);
  let y = box.y + margin;
  for (const line of lines) {
    if (line) {
      if (St.text.shadow) {
        ctx.strokeStyle = 'rgba(0,0,0,.75)';
        ctx.lineWidth = Math.max(1, size / 9);
        ctx.lineJoin = 'round';
        ctx.strokeText(line, box.x + margin, y);
      }
      ctx.fillStyle = St.text.color;
      ctx.fillText(line, box.x + margin, y);
    }
    y += LINE_HEIGHT * size;
  }
  ctx.restore();
}

function applyTextBox() {
  if (!St.textBox) {
    toast('Drag a text box on the photo first.');
    return;
  }
  if (!St.textBox.querySelector('textarea').value.trim()) {
    toast('Type something first, or ✕ to drop the box.');
    return;
  }
  bakeText();
  removeTextBox();
  stRender();
  toast('Text applied.');
}

// ---- overlay

function dropOverlay() {
  St.overlayCleanup?.();
  St.overlayCleanup = null;
  St.overlay = null;
}

function renderOverlay() {
  stRender();
  const o = St.overlay;
  if (!o) return;
  const ctx = canvas().getContext('2d');
  ctx.drawImage(o.img, o.x, o.y, o.w, o.h);
  ctx.strokeStyle = St.brush.color;
  ctx.lineWidth = Math.max(2, St.base.width / 300);
  ctx.strokeRect(o.x, o.y, o.w, o.h);
}

async function overlayStart() {
  commitTextBox();
  if (St.collage) {
    addPhotosPicked();
    return;
  }
  let path;
  try {
    path = await invoke('pick_file', {});
  } catch (e) {
    toast(errText(e));
    return;
  }
  if (!path) return;
  const img = await loadImage(asrc(path));
  if (!img) {
    toast('Could not open that image.');
    return;
  }
  dropOverlay();
  St.overlay = { img, ...placeOverlay(img.naturalWidth, img.naturalHeight, St.base.width, St.base.height) };
  St.tool = 'overlay';
  highlight(null);
  drawOptions();
  const c = canvas();
  let last = null;
  const down = (e) => {
    last = toBase(e);
  };
  const move = (e) => {
    if (!last || !St.overlay) return;
    const p = toBase(e);
    St.overlay.x += p.x - last.x;
    St.overlay.y += p.y - last.y;
    last = p;
    renderOverlay();
  };
  const up = () => {
    last = null;
  };
  const wheel = (e) => {
    e.preventDefault();
    St.overlay = { ...St.overlay, ...wheelOverlay(St.overlay, e.deltaY) };
    renderOverlay();
  };
  c.addEventListener('pointerdown', down);
  c.addEventListener('pointermove', move);
  window.addEventListener('pointerup', up);
  c.addEventListener('wheel', wheel, { passive: false });
  St.overlayCleanup = () => {
    c.removeEventListener('pointerdown', down);
    c.removeEventListener('pointermove', move);
    window.removeEventListener('pointerup', up);
    c.removeEventListener('wheel', wheel);
  };
  renderOverlay();
}

function applyOverlay() {
  const o = St.overlay;
  if (o) {
    pushSnapshot();
    St.base.getContext('2d').drawImage(o.img, o.x, o.y, o.w, o.h);
  }
  dropOverlay();
  chooseTool('brush');
  stRender();
}

// ---- collage

export function stCollage(button) {
  const r = button.getBoundingClientRect();
  const item = (label, w, hgt, template) =>
    h('button', { type: 'button', onclick: () => { stBlankCanvas(w, hgt, '#FFFFFF', template); addCollagePhotos(studioHooks.selected().slice(0, MAX_COLLAGE_PHOTOS).map((i) => i.path), false); } }, label);
  const cw = h('input', { type: 'number', min: 320, max: 2400, value: 1200, class: 'st-num', id: 'stCustomW' });
  const ch = h('input', { type: 'number', min: 320, max: 2400, value: 1200, class: 'st-num', id: 'stCustomH' });
  openMenu(
    r.left,
    r.bottom + 5,
    item('Blank · Square', 1200, 1200, 0),
    item('Blank · Portrait', 1080, 1350, 0),
    item('Blank · Landscape', 1350, 1080, 0),
    item('Blank · Story', 1080, 1920, 0),
    item('Template · 2 photos', 1200, 1200, 2),
    item('Template · 3 photos', 1200, 1200, 3),
    item('Template · 4 photos', 1200, 1200, 4),
    h('div', { class: 'st-custom' }, cw, ch, h('button', { type: 'button', onclick: () => stBlankCanvas(customSide(cw.value), customSide(ch.value), '#FFFFFF', 0) }, 'Custom')),
  );
}

export async function addCollagePhotos(paths, replacing) {
  if (!paths?.length) return;
  const imgs = (await Promise.all(paths.slice(0, MAX_COLLAGE_PHOTOS).map((p) => loadImage(asrc(p))))).filter(Boolean);
  if (!imgs.length) {
    toast('Could not open those photos.');
    return;
  }
  pushSnapshot();
  let replaced = false;
  for (const img of imgs) {
    if (replacing && !replaced && St.selectedLayer >= 0) {
      const old = St.layers[St.selectedLayer];
      St.layers[St.selectedLayer] = { img, ...fitLayer(img.naturalWidth, img.naturalHeight, old, old.slot) };
      replaced = true;
      continue;
    }
    if (St.layers.length >= MAX_COLLAGE_PHOTOS) {
      toast('A collage can contain up to 12 photos.');
      break;
    }
    const slot = freeSlot(St.slots, St.layers);
    const box = slot ?? centreBox(St.base.width, St.base.height);
    St.layers.push({ img, ...fitLayer(img.naturalWidth, img.naturalHeight, box, slot ? slot.id : null) });
    St.selectedLayer = St.layers.length - 1;
  }
  stRender();
  drawOptions();
}

async function addPhotosPicked() {
  let paths;
  try {
    paths = await invoke('pick_files', {});
  } catch (e) {
    toast(errText(e));
    return;
  }
  if (paths) addCollagePhotos(paths, false);
}

async function replacePicked() {
  let path;
  try {
    path = await invoke('pick_file', {});
  } catch (e) {
    toast(errText(e));
    return;
  }
  if (path) addCollagePhotos([path], true);
}

function removeLayer() {
  if (St.selectedLayer < 0) return;
  pushSnapshot();
  St.layers.splice(St.selectedLayer, 1);
  St.selectedLayer = St.layers.length ? Math.min(St.selectedLayer, St.layers.length - 1) : -1;
  stRender();
  drawOptions();
}

function swapLayer(delta) {
  const i = St.selectedLayer;
  const j = i + delta;
  if (i < 0 || j < 0 || j >= St.layers.length) return;
  pushSnapshot();
  [St.layers[i], St.layers[j]] = [St.layers[j], St.layers[i]];
  St.selectedLayer = j;
  stRender();
  drawOptions();
}

function setBackground(background) {
  pushSnapshot();
  fillBackground(background);
  if (St.canvasSpec) St.canvasSpec.background = background;
  stRender();
}

function finishLayout() {
  if (!St.layers.length) {
    toast('Add at least one photo first.');
    return;
  }
  pushSnapshot();
  drawCollage(St.base.getContext('2d'), false);
  St.layers = [];
  St.slots = [];
  St.selectedLayer = -1;
  St.collage = false;
  chooseTool('brush');
  stRender();
  toast('Layout finished — text and other tools are ready.');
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

// ---- reset, cancel, save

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
  $('studio').classList.remove('show');
  dropOverlay();
}

// The picture as a data URL: the base and the layers of an unfinished collage, no frames.
export function stExport() {
  const c = newCanvas(St.base.width, St.base.height);
  const ctx = c.getContext('2d');
  ctx.drawImage(St.base, 0, 0);
  if (St.collage) drawCollage(ctx, false);
  const type = exportType(St.canvasSpec);
  return type === 'image/png' ? c.toDataURL(type) : c.toDataURL(type, 0.95);
}

async function saveSteps() {
  bakeAdjust();
  commitTextBox();
  try {
    return await invoke('save_edited', { dataB64: stExport(), name: St.srcName });
  } catch (e) {
    toast(errText(e));
    return null;
  }
}

async function saveCopy() {
  const path = await saveSteps();
  if (path) toast(`Saved → ${baseName(path)}`);
  return path;
}

async function saveAndSend() {
  const path = await saveSteps();
  if (!path) return;
  $('studio').classList.remove('show');
  studioHooks.pickPeer?.([{ path, name: baseName(path) }]);
}

export function installStudio() {
  build();
}
