// Turning the ink of a signature pad into the image that is stored: only the
// drawn area (plus a small margin), on a transparent background, upright.

export interface Box {
  x: number
  y: number
  width: number
  height: number
}

/** The smallest box holding every pixel with any ink (alpha above 0); null when blank. */
export function inkBounds(data: ArrayLike<number>, width: number, height: number): Box | null {
  let minX = width
  let minY = height
  let maxX = -1
  let maxY = -1
  for (let y = 0; y < height; y++) {
    const row = y * width * 4
    for (let x = 0; x < width; x++) {
      if (data[row + x * 4 + 3] > 0) {
        if (x < minX) minX = x
        if (x > maxX) maxX = x
        if (y < minY) minY = y
        if (y > maxY) maxY = y
      }
    }
  }
  if (maxX < 0) return null
  return { x: minX, y: minY, width: maxX - minX + 1, height: maxY - minY + 1 }
}

/** Widens a box by a margin, kept inside the canvas. */
export function padBox(box: Box, margin: number, width: number, height: number): Box {
  const x = Math.max(0, box.x - margin)
  const y = Math.max(0, box.y - margin)
  const right = Math.min(width, box.x + box.width + margin)
  const bottom = Math.min(height, box.y + box.height + margin)
  return { x, y, width: right - x, height: bottom - y }
}

/**
 * The drawn area of a canvas as a PNG data URL, or null when nothing is drawn.
 * A pad shown turned a quarter turn clockwise was written across its long side
 * with the phone held sideways; the image is turned back (counter-clockwise) so
 * the signature reads left to right.
 */
export function inkToPng(canvas: HTMLCanvasElement, turned: boolean, margin = 8): string | null {
  const ctx = canvas.getContext('2d')
  if (!ctx) return null
  const { width, height } = canvas
  const found = inkBounds(ctx.getImageData(0, 0, width, height).data, width, height)
  if (!found) return null
  const box = padBox(found, margin, width, height)
  const out = document.createElement('canvas')
  const octx = out.getContext('2d')
  if (!octx) return null
  if (turned) {
    out.width = box.height
    out.height = box.width
    // (x, y) of the crop lands at (y, width - x): screen-down becomes right.
    octx.translate(0, box.width)
    octx.rotate(-Math.PI / 2)
  } else {
    out.width = box.width
    out.height = box.height
  }
  octx.drawImage(canvas, box.x, box.y, box.width, box.height, 0, 0, box.width, box.height)
  return out.toDataURL('image/png')
}
