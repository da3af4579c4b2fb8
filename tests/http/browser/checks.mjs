// What the browser tests share: one named check, run and reported as a line
// "ok: NAME" or "not ok: NAME: why", the condition that fails it, and the
// colours that images show.

export async function check(name, fn) {
  try {
    await fn();
    console.log(`ok: ${name}`);
    return true;
  } catch (e) {
    console.log(`not ok: ${name}: ${e && e.message ? e.message : e}`);
    return false;
  }
}

export function expect(cond, what) {
  if (!cond) throw new Error(what);
}

// The colour at the middle of the top-left quarter of every image (or
// canvas) that selector finds, read back through a canvas, so it is what the page shows:
// [[key, "100"], ...] with each channel as 0 or 1, key the data-id of the
// image's tile (or its index).
export function shownColours(page, selector) {
  return page.evaluate((sel) => [...document.querySelectorAll(sel)].map((img, i) => {
    const c = document.createElement("canvas");
    c.width = img.naturalWidth ?? img.width;
    c.height = img.naturalHeight ?? img.height;
    const g = c.getContext("2d");
    g.drawImage(img, 0, 0);
    const [r, gr, b] = g.getImageData(Math.floor(c.width / 8), Math.floor(c.height / 8), 1, 1).data;
    const tile = img.closest("[data-id]");
    return [tile ? tile.dataset.id : String(i), [r, gr, b].map((v) => (v > 128 ? 1 : 0)).join("")];
  }), selector);
}
