// The zoom model every full-size picture of the page shares: wheel, pinch, drag and double-click.
// `ZoomState` is the arithmetic alone (node tests it); `makeZoomable` attaches it to an element.

export const MIN_SCALE = 1;
export const MAX_SCALE = 8;
export const WHEEL_STEP = 1.18;

const clamp = (s) => Math.min(MAX_SCALE, Math.max(MIN_SCALE, s));

export class ZoomState {
  constructor() {
    this.scale = 1;
    this.x = 0;
    this.y = 0;
  }

  // At scale 1 (or below) the picture sits centred again.
  normalise() {
    if (this.scale <= 1) {
      this.scale = 1;
      this.x = 0;
      this.y = 0;
    }
  }

  zoomBy(factor) {
    this.scale = clamp(this.scale * factor);
    this.normalise();
  }

  // A wheel turned away from the user (negative delta) zooms in.
  wheel(deltaY) {
    this.zoomBy(deltaY < 0 ? WHEEL_STEP : 1 / WHEEL_STEP);
  }

  // Panning moves only a zoomed picture.
  pan(dx, dy) {
    if (this.scale <= 1) return;
    this.x += dx;
    this.y += dy;
  }

  pinch(previousDistance, distance) {
    if (previousDistance > 0) this.zoomBy(distance / previousDistance);
  }

  doubleClick() {
    this.scale = this.scale > 1 ? 1 : 2;
    this.normalise();
  }

  reset() {
    this.scale = 1;
    this.normalise();
  }

  transform() {
    return `translate(${this.x}px, ${this.y}px) scale(${this.scale})`;
  }
}

// The reset button's text for a scale: "194%".
export function percentText(scale) {
  return `${Math.round(scale * 100)}%`;
}

// Sets up the zoom on a picture; `onScale(scale)` hears every repaint. Returns {zoomBy, reset}.
export function makeZoomable(el, onScale = () => {}) {
  const zoom = new ZoomState();
  const pointers = new Map();
  el.draggable = false;
  el.style.transformOrigin = 'center center';
  const paint = () => {
    zoom.normalise();
    el.style.transform = zoom.transform();
    el.style.cursor = zoom.scale > 1 ? 'grab' : 'zoom-in';
    onScale(zoom.scale);
  };
  el.addEventListener('dragstart', (e) => e.preventDefault());
  el.addEventListener(
    'wheel',
    (e) => {
      e.preventDefault();
      zoom.wheel(e.deltaY);
      paint();
    },
    { passive: false },
  );
  el.addEventListener('pointerdown', (e) => {
    pointers.set(e.pointerId, { x: e.clientX, y: e.clientY });
    el.setPointerCapture?.(e.pointerId);
    e.preventDefault();
  });
  el.addEventListener('pointermove', (e) => {
    const last = pointers.get(e.pointerId);
    if (!last) return;
    if (pointers.size === 1) {
      zoom.pan(e.clientX - last.x, e.clientY - last.y);
    } else if (pointers.size === 2) {
      const other = [...pointers].find(([id]) => id !== e.pointerId)[1];
      const before = Math.hypot(last.x - other.x, last.y - other.y);
      const after = Math.hypot(e.clientX - other.x, e.clientY - other.y);
      zoom.pinch(before, after);
    }
    pointers.set(e.pointerId, { x: e.clientX, y: e.clientY });
    paint();
  });
  const forget = (e) => pointers.delete(e.pointerId);
  el.addEventListener('pointerup', forget);
  el.addEventListener('pointercancel', forget);
  el.addEventListener('dblclick', () => {
    zoom.doubleClick();
    paint();
  });
  paint();
  return {
    zoomBy: (factor) => {
      zoom.zoomBy(factor);
      paint();
    },
    reset: () => {
      zoom.reset();
      paint();
    },
    state: zoom,
  };
}

// The lightbox's + and − buttons step by this factor.
export const BUTTON_STEP = 1.25;
export const zoomPercent = percentText;
