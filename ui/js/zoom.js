// The zoom model every full-size picture preview shares: wheel, pinch, drag and double-click.
// `zoomState` is the pure model (node tests it); `makeZoomable` binds it to a picture element.

export const ZOOM_MIN = 1;
export const ZOOM_MAX = 8;
export const WHEEL_STEP = 1.18;
export const BUTTON_STEP = 1.25;

const clamp = (v) => Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, v));

export function zoomState() {
  const z = {
    scale: 1,
    x: 0,
    y: 0,
    pointers: new Map(),
    // Scale 1 or less is exactly 1, centred again.
    settle() {
      if (z.scale <= 1) {
        z.scale = 1;
        z.x = 0;
        z.y = 0;
      }
    },
    by(factor) {
      z.scale = clamp(z.scale * factor);
      z.settle();
    },
    reset() {
      z.scale = 1;
      z.x = 0;
      z.y = 0;
    },
    // deltaY < 0 is the wheel turned away from the user.
    wheel(deltaY) {
      z.by(deltaY < 0 ? WHEEL_STEP : 1 / WHEEL_STEP);
    },
    doubleClick() {
      z.scale = z.scale > 1 ? 1 : 2;
      z.settle();
    },
    down(id, x, y) {
      z.pointers.set(id, { x, y });
    },
    up(id) {
      z.pointers.delete(id);
    },
    // A move of a recorded pointer: pans with one finger while zoomed, pinches with two.
    move(id, x, y) {
      const last = z.pointers.get(id);
      if (!last) return false;
      if (z.pointers.size === 1 && z.scale > 1) {
        z.x += x - last.x;
        z.y += y - last.y;
      } else if (z.pointers.size === 2) {
        const [otherId] = [...z.pointers.keys()].filter((k) => k !== id);
        const other = z.pointers.get(otherId);
        const before = Math.hypot(last.x - other.x, last.y - other.y);
        const after = Math.hypot(x - other.x, y - other.y);
        if (before > 0) z.scale = clamp(z.scale * (after / before));
      }
      z.pointers.set(id, { x, y });
      z.settle();
      return true;
    },
  };
  return z;
}

export const zoomPercent = (scale) => `${Math.round(scale * 100)}%`;

// Sets up the model on a picture; `onScale` hears every new scale. Returns {zoomBy, reset}.
export function makeZoomable(img, onScale = () => {}) {
  const z = zoomState();
  img.draggable = false;
  img.style.transformOrigin = 'center center';
  img.style.touchAction = 'none';
  const paint = () => {
    z.settle();
    img.style.transform = `translate(${z.x}px, ${z.y}px) scale(${z.scale})`;
    img.style.cursor = z.scale > 1 ? 'grab' : 'zoom-in';
    onScale(z.scale);
  };
  img.addEventListener(
    'wheel',
    (e) => {
      e.preventDefault();
      z.wheel(e.deltaY);
      paint();
    },
    { passive: false },
  );
  img.addEventListener('pointerdown', (e) => {
    z.down(e.pointerId, e.clientX, e.clientY);
    img.setPointerCapture?.(e.pointerId);
    e.preventDefault();
  });
  img.addEventListener('pointermove', (e) => {
    if (z.move(e.pointerId, e.clientX, e.clientY)) paint();
  });
  for (const type of ['pointerup', 'pointercancel']) img.addEventListener(type, (e) => z.up(e.pointerId));
  img.addEventListener('dblclick', () => {
    z.doubleClick();
    paint();
  });
  paint();
  return {
    zoomBy(factor) {
      z.by(factor);
      paint();
    },
    reset() {
      z.reset();
      paint();
    },
    get scale() {
      return z.scale;
    },
  };
}
