// The photo editor's state and its canvas: the picture at full resolution, drawing it with a
// collage's layers (and, on screen only, the empty slots and the selection), and the snapshots
// undo keeps.
import { $ } from './dom.js';
import { filterText, NEUTRAL, undoStack } from './studio_rules.js';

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

export const canvas = () => $('stCanvas');

export function newCanvas(w, hgt) {
  const c = document.createElement('canvas');
  c.width = Math.max(1, Math.round(w));
  c.height = Math.max(1, Math.round(hgt));
  return c;
}

// Loads a local picture from the app origin; resolves with the image or null.
export function loadImage(src) {
  return new Promise((resolve) => {
    const img = new Image();
    img.crossOrigin = 'anonymous';
    img.onload = () => resolve(img);
    img.onerror = () => resolve(null);
    img.src = src;
  });
}

// The body knows the editor is up so that the toast can stand clear of the editor's buttons.
export function showEditor() {
  $('studio').classList.add('show');
  document.body.classList.add('studio-open');
}

export function hideEditor() {
  $('studio').classList.remove('show');
  document.body.classList.remove('studio-open');
}

// Screen position → base px.
export function toBase(e) {
  const r = canvas().getBoundingClientRect();
  return {
    x: ((e.clientX - r.left) * St.base.width) / r.width,
    y: ((e.clientY - r.top) * St.base.height) / r.height,
  };
}

export const screenScale = () => canvas().getBoundingClientRect().width / St.base.width;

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
export function drawCollage(ctx, frames) {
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

export function fillBackground(background) {
  const ctx = St.base.getContext('2d');
  ctx.clearRect(0, 0, St.base.width, St.base.height);
  if (background !== 'transparent') {
    ctx.fillStyle = background;
    ctx.fillRect(0, 0, St.base.width, St.base.height);
  }
}

export function snapshot() {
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

export function pushSnapshot() {
  const snap = snapshot();
  if (snap) St.history.push(snap);
}
