// The photo editor's saves: the picture as a data URL, "Save copy" and "Save & send", each a new
// copy through save_edited.
import { invoke } from './bridge.js';
import { errText } from './format.js';
import { baseName } from './photos_rules.js';
import { toast } from './shell.js';
import { St, drawCollage, hideEditor, newCanvas, studioHooks } from './studio_canvas.js';
import { exportType } from './studio_rules.js';
import { bakeAdjust, commitTextBox } from './studio_tools.js';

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

export async function saveCopy() {
  const path = await saveSteps();
  if (path) toast(`Saved → ${baseName(path)}`);
  return path;
}

export async function saveAndSend() {
  const path = await saveSteps();
  if (!path) return;
  hideEditor();
  studioHooks.pickPeer?.([{ path, name: baseName(path) }]);
}
