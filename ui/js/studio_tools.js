// The photo editor's tools: the choice of tool and its options row, crop, rotate, flip, "Make it
// fine", the text box and the overlay.
import { invoke } from './bridge.js';
import { $, h, fill } from './dom.js';
import { errText } from './format.js';
import { toast } from './shell.js';
import { St, canvas, newCanvas, loadImage, toBase, screenScale, stRender, pushSnapshot } from './studio_canvas.js';
import {
  addPhotosPicked, replacePicked, removeLayer, swapLayer, setBackground, finishLayout,
} from './studio_collage.js';
import {
  breakLines, cropRect, filterText, isNeutral, LINE_HEIGHT, MAKE_FINE, NEUTRAL, placeOverlay, PRESETS, wheelOverlay,
} from './studio_rules.js';
import { asrc } from './widgets.js';

const SWATCHES = ['#FFC53D', '#FF3B30', '#34C759', '#0A84FF', '#FFFFFF', '#000000'];

const COLLAGE_MSG = 'Finish the collage layout first, then add text, brush or adjustments.';

export function resetState() {
  removeTextBox();
  dropOverlay();
  St.history.clear();
  St.adjust = { ...NEUTRAL };
  St.crop = null;
  removeCropBox();
}

export function highlight(tool) {
  for (const b of document.querySelectorAll('#studio .st-tool[data-tool]')) b.classList.toggle('on', b.dataset.tool === tool);
}

export function setTool(tool) {
  if (St.collage) {
    toast(COLLAGE_MSG);
    return;
  }
  chooseTool(tool);
}

export function chooseTool(tool) {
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

export function bakeAdjust() {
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

export function drawOptions() {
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

export function drawCropBox() {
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


export function rotate() {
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

export function flip() {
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

export function makeFine() {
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


export function makeTextBox(box) {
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

export function removeTextBox() {
  St.textBox?.remove();
  St.textBox = null;
}

// A box with text is baked; an empty one is dropped.
export function commitTextBox() {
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


export function dropOverlay() {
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

export async function overlayStart() {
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
