// The photo editor's collages: the canvas presets, the layers (add, replace, remove, order), the
// background and "Finish layout", which draws the layers into the picture.
import { invoke } from './bridge.js';
import { h } from './dom.js';
import { errText } from './format.js';
import { toast } from './shell.js';
import {
  St, studioHooks, canvas, newCanvas, loadImage, showEditor, stRender, drawCollage, fillBackground, pushSnapshot,
} from './studio_canvas.js';
import { centreBox, customSide, fitLayer, freeSlot, MAX_COLLAGE_PHOTOS, templateSlots } from './studio_rules.js';
import { resetState, highlight, chooseTool, drawOptions } from './studio_tools.js';
import { asrc, openMenu } from './widgets.js';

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

export function enterCollageTool() {
  St.tool = 'collage';
  highlight(null);
  drawOptions();
  canvas().style.cursor = 'default';
}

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

export async function addPhotosPicked() {
  let paths;
  try {
    paths = await invoke('pick_files', {});
  } catch (e) {
    toast(errText(e));
    return;
  }
  if (paths) addCollagePhotos(paths, false);
}

export async function replacePicked() {
  let path;
  try {
    path = await invoke('pick_file', {});
  } catch (e) {
    toast(errText(e));
    return;
  }
  if (path) addCollagePhotos([path], true);
}

export function removeLayer() {
  if (St.selectedLayer < 0) return;
  pushSnapshot();
  St.layers.splice(St.selectedLayer, 1);
  St.selectedLayer = St.layers.length ? Math.min(St.selectedLayer, St.layers.length - 1) : -1;
  stRender();
  drawOptions();
}

export function swapLayer(delta) {
  const i = St.selectedLayer;
  const j = i + delta;
  if (i < 0 || j < 0 || j >= St.layers.length) return;
  pushSnapshot();
  [St.layers[i], St.layers[j]] = [St.layers[j], St.layers[i]];
  St.selectedLayer = j;
  stRender();
  drawOptions();
}

export function setBackground(background) {
  pushSnapshot();
  fillBackground(background);
  if (St.canvasSpec) St.canvasSpec.background = background;
  stRender();
}

export function finishLayout() {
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
