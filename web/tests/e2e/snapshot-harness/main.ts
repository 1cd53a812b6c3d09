// The snapshot helper as one script, injected by the browser test into a page
// of the running application, where it uploads with that tab's session.
import { renderSnapshotDataUrl, uploadSnapshot } from '@/utils/snapshot'
import { elementToPdf } from '@/utils/pdf'

Object.assign(window, { tamrelSnapshot: { renderSnapshotDataUrl, uploadSnapshot } })
Object.assign(window, { tamrelPdf: { elementToPdf } })
