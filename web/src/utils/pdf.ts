// A PDF made in the browser from page pictures: each page one JPEG, fitted
// into an A4 page. Enough for printing a rendered report into an attachment
// without a PDF library.

import { renderSnapshotCanvas } from './snapshot'

export interface JpegPage {
  /** The JPEG file's bytes. */
  jpeg: Uint8Array
  /** Its size in pixels. */
  width: number
  height: number
}

/** A4 in points, landscape: reports are wide tables. */
export const A4_LANDSCAPE = { width: 842, height: 595 }
const MARGIN = 24

const ascii = (text: string) => new TextEncoder().encode(text)

/** Writes the PDF: catalog, page tree, then for each page its page, content and image objects. */
export function jpegPagesToPdf(pages: JpegPage[], size = A4_LANDSCAPE): Blob {
  const parts: Uint8Array[] = []
  const offsets: number[] = []
  let length = 0
  const push = (bytes: Uint8Array) => {
    parts.push(bytes)
    length += bytes.length
  }
  const object = (num: number, body: (Uint8Array | string)[]) => {
    offsets[num] = length
    push(ascii(`${num} 0 obj\n`))
    for (const b of body) push(typeof b === 'string' ? ascii(b) : b)
    push(ascii('\nendobj\n'))
  }

  // "%PDF-1.4" and a comment of high bytes, so tools treat the file as binary.
  push(ascii('%PDF-1.4\n'))
  push(new Uint8Array([0x25, 0xe2, 0xe3, 0xcf, 0xd3, 0x0a]))

  const pageNums = pages.map((_, i) => 3 + i * 3)
  object(1, ['<< /Type /Catalog /Pages 2 0 R >>'])
  object(2, [`<< /Type /Pages /Kids [${pageNums.map((n) => `${n} 0 R`).join(' ')}] /Count ${pages.length} >>`])
  pages.forEach((p, i) => {
    const pageNum = pageNums[i]
    const contentNum = pageNum + 1
    const imageNum = pageNum + 2
    // Fit the picture into the page inside the margins, at the top left.
    const scale = Math.min((size.width - 2 * MARGIN) / p.width, (size.height - 2 * MARGIN) / p.height)
    const w = +(p.width * scale).toFixed(2)
    const h = +(p.height * scale).toFixed(2)
    const y = +(size.height - MARGIN - h).toFixed(2)
    const draw = `q ${w} 0 0 ${h} ${MARGIN} ${y} cm /Im0 Do Q`
    object(pageNum, [
      `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${size.width} ${size.height}] `,
      `/Resources << /XObject << /Im0 ${imageNum} 0 R >> >> /Contents ${contentNum} 0 R >>`,
    ])
    object(contentNum, [`<< /Length ${draw.length} >>\nstream\n${draw}\nendstream`])
    object(imageNum, [
      `<< /Type /XObject /Subtype /Image /Width ${p.width} /Height ${p.height} /ColorSpace /DeviceRGB `,
      `/BitsPerComponent 8 /Filter /DCTDecode /Length ${p.jpeg.length} >>\nstream\n`,
      p.jpeg,
      '\nendstream',
    ])
  })

  const count = 3 + pages.length * 3
  const xref = length
  let table = `xref\n0 ${count}\n0000000000 65535 f \n`
  for (let n = 1; n < count; n++) table += `${String(offsets[n]).padStart(10, '0')} 00000 n \n`
  push(ascii(table))
  push(ascii(`trailer\n<< /Size ${count} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`))
  return new Blob(parts as BlobPart[], { type: 'application/pdf' })
}

/** The bytes of a "data:...;base64," address. */
export function dataUrlBytes(url: string): Uint8Array {
  const b64 = url.slice(url.indexOf(',') + 1)
  const bin = atob(b64)
  const out = new Uint8Array(bin.length)
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i)
  return out
}

/** Cuts a tall canvas into page pictures of the page's proportions. */
export function canvasToJpegPages(canvas: HTMLCanvasElement, size = A4_LANDSCAPE, quality = 0.92): JpegPage[] {
  const sliceHeight = Math.max(1, Math.floor((canvas.width * (size.height - 2 * MARGIN)) / (size.width - 2 * MARGIN)))
  const pages: JpegPage[] = []
  for (let top = 0; top < canvas.height; top += sliceHeight) {
    const h = Math.min(sliceHeight, canvas.height - top)
    const slice = document.createElement('canvas')
    slice.width = canvas.width
    slice.height = h
    const ctx = slice.getContext('2d')
    if (!ctx) throw new Error('报表渲染失败')
    ctx.fillStyle = '#ffffff'
    ctx.fillRect(0, 0, slice.width, h)
    ctx.drawImage(canvas, 0, top, canvas.width, h, 0, 0, canvas.width, h)
    pages.push({ jpeg: dataUrlBytes(slice.toDataURL('image/jpeg', quality)), width: slice.width, height: h })
  }
  return pages
}

/** The element as a PDF of A4 landscape pages. */
export async function elementToPdf(el: HTMLElement): Promise<Blob> {
  return jpegPagesToPdf(canvasToJpegPages(await renderSnapshotCanvas(el)))
}
