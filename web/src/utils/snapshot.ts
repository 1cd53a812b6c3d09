// Record snapshots: a sheet on the page is drawn into a PNG image in the
// browser and stored with the general upload, so that the record keeps a
// picture of itself as it was when it took effect.
//
// The sheet is copied with every element's computed style written inline,
// wrapped in an SVG <foreignObject> and drawn onto a canvas. An SVG used as
// an image loads nothing from outside, so pictures and canvases inside the
// sheet are inlined as data URLs first.

import { post } from '@/api/client'

/** The browser's limits for one canvas: one side, and the area. */
export const MAX_CANVAS_SIDE = 16_384
export const MAX_CANVAS_AREA = 16_384 * 8_192

export interface SnapshotOptions {
  /** Lays the sheet out at this CSS width (the signing page uses 1300). */
  width?: number
  /** Image pixels per CSS pixel; at least twice the screen's density by default. */
  scale?: number
}

/**
 * Image pixels per CSS pixel for a sheet of width x height CSS pixels: twice
 * the screen's density (2 on a plain screen), lowered only as far as the
 * canvas limits demand for a very large sheet.
 */
export function snapshotScale(width: number, height: number, devicePixelRatio = 1, wanted?: number): number {
  let scale = wanted ?? 2 * Math.max(1, devicePixelRatio || 1)
  const w = Math.max(1, width)
  const h = Math.max(1, height)
  scale = Math.min(scale, MAX_CANVAS_SIDE / w, MAX_CANVAS_SIDE / h, Math.sqrt(MAX_CANVAS_AREA / (w * h)))
  return scale
}

function blobToDataUrl(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader()
    reader.onload = () => resolve(String(reader.result))
    reader.onerror = () => reject(reader.error ?? new Error('读取图片失败'))
    reader.readAsDataURL(blob)
  })
}

async function inlineImage(src: string): Promise<string> {
  if (!src || src.startsWith('data:')) return src
  const response = await fetch(src)
  if (!response.ok) throw new Error(`图片读取失败：${src}`)
  return blobToDataUrl(await response.blob())
}

function copyStyle(from: Element, to: HTMLElement | SVGElement): void {
  const style = getComputedStyle(from)
  let text = ''
  for (let i = 0; i < style.length; i++) {
    const name = style[i]
    text += `${name}:${style.getPropertyValue(name)};`
  }
  to.setAttribute('style', text)
}

/** Copies `source` with inline styles, form values, canvases and pictures. */
async function cloneForImage(source: HTMLElement): Promise<HTMLElement> {
  const clone = source.cloneNode(true) as HTMLElement
  const from = [source, ...Array.from(source.querySelectorAll('*'))]
  const to = [clone, ...Array.from(clone.querySelectorAll('*'))]
  const pictures: Promise<void>[] = []
  from.forEach((el, i) => {
    const copy = to[i] as HTMLElement
    copyStyle(el, copy)
    if (el instanceof HTMLCanvasElement) {
      const img = document.createElement('img')
      img.setAttribute('style', copy.getAttribute('style') ?? '')
      try {
        img.src = el.toDataURL('image/png')
      } catch {
        // A canvas tainted by another origin cannot be read; it stays blank.
      }
      copy.replaceWith(img)
    } else if (el instanceof HTMLImageElement) {
      const src = el.currentSrc || el.src
      copy.removeAttribute('srcset')
      pictures.push(inlineImage(src).then((data) => copy.setAttribute('src', data)))
    } else if (el instanceof HTMLTextAreaElement) {
      copy.textContent = el.value
    } else if (el instanceof HTMLInputElement) {
      if (el.type === 'checkbox' || el.type === 'radio') {
        if (el.checked) copy.setAttribute('checked', '')
        else copy.removeAttribute('checked')
      } else {
        copy.setAttribute('value', el.value)
      }
    } else if (el instanceof HTMLSelectElement) {
      Array.from((copy as HTMLSelectElement).options).forEach((o, k) => {
        if (k === el.selectedIndex) o.setAttribute('selected', '')
        else o.removeAttribute('selected')
      })
    }
  })
  await Promise.all(pictures)
  return clone
}

function loadImage(src: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const img = new Image()
    img.onload = () => resolve(img)
    img.onerror = () => reject(new Error('生成快照失败'))
    img.src = src
  })
}

function canvasToBlob(canvas: HTMLCanvasElement): Promise<Blob> {
  return new Promise((resolve, reject) => {
    canvas.toBlob((blob) => (blob ? resolve(blob) : reject(new Error('生成快照失败'))), 'image/png')
  })
}

/** Draws `element` into a canvas on a white background. */
export async function renderSnapshotCanvas(element: HTMLElement, opts: SnapshotOptions = {}): Promise<HTMLCanvasElement> {
  const oldWidth = element.style.width
  if (opts.width) element.style.width = `${opts.width}px`
  let clone: HTMLElement
  let width: number
  let height: number
  try {
    if (document.fonts?.ready) await document.fonts.ready
    const rect = element.getBoundingClientRect()
    width = Math.ceil(opts.width ?? Math.max(rect.width, element.scrollWidth))
    height = Math.ceil(Math.max(rect.height, element.scrollHeight))
    clone = await cloneForImage(element)
  } finally {
    element.style.width = oldWidth
  }
  clone.style.margin = '0'
  clone.style.width = `${width}px`
  clone.style.height = `${height}px`
  clone.style.boxSizing = 'border-box'
  clone.setAttribute('xmlns', 'http://www.w3.org/1999/xhtml')

  const body = new XMLSerializer().serializeToString(clone)
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" viewBox="0 0 ${width} ${height}">` +
    `<foreignObject x="0" y="0" width="100%" height="100%">${body}</foreignObject></svg>`
  const img = await loadImage(`data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`)

  const scale = snapshotScale(width, height, window.devicePixelRatio, opts.scale)
  const canvas = document.createElement('canvas')
  canvas.width = Math.round(width * scale)
  canvas.height = Math.round(height * scale)
  const ctx = canvas.getContext('2d')
  if (!ctx) throw new Error('生成快照失败')
  ctx.fillStyle = '#ffffff'
  ctx.fillRect(0, 0, canvas.width, canvas.height)
  ctx.drawImage(img, 0, 0, canvas.width, canvas.height)
  return canvas
}

/** The sheet as a PNG file. */
export async function renderSnapshot(element: HTMLElement, opts: SnapshotOptions = {}): Promise<Blob> {
  return canvasToBlob(await renderSnapshotCanvas(element, opts))
}

/** The sheet as a "data:image/png;base64," URL (the phone-signing page sends it so). */
export async function renderSnapshotDataUrl(element: HTMLElement, opts: SnapshotOptions = {}): Promise<string> {
  return (await renderSnapshotCanvas(element, opts)).toDataURL('image/png')
}

/** Renders the sheet and stores it with POST /upload; returns its "/uploads/..." address. */
export async function uploadSnapshot(element: HTMLElement, opts: SnapshotOptions = {}): Promise<string> {
  const png = await renderSnapshot(element, opts)
  const form = new FormData()
  form.append('file', png, 'snapshot.png')
  const reply = await post<{ url: string }>('/upload', form, { kind: 'attachmentUpload' })
  if (!reply || typeof reply.url !== 'string' || !reply.url) throw new Error('上传快照失败')
  return reply.url
}

/**
 * Renders, uploads and hands the address to the record's snapshot route, e.g.
 * "/worklogs/7/snapshot"; returns the address.
 */
export async function saveSnapshot(element: HTMLElement, route: string, opts: SnapshotOptions = {}): Promise<string> {
  const url = await uploadSnapshot(element, opts)
  await post(route, { snapshot_url: url })
  return url
}
