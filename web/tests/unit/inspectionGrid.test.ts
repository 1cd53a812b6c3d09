import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import StandardGrid from '@/pages/inspection-docs/StandardGrid.vue'

const GRID = [
  ['Q/HLNB 103', 'GB/T 18248', 'ISO 9809-1', 'EN 12257'],
  ['Q/HLNB 110', 'GB/T 24160', 'ISO 9809-2', 'ECE R 110'],
  ['Q/HLNB 114', 'GB/T 17258', 'ISO 11439', '-'],
  ['-', 'GB/T 35544', 'ISO 11119-1', ''],
]

function grid(chosen: string[], extras: string[], editable = true) {
  const w = mount(StandardGrid, {
    props: {
      grid: GRID,
      slot: '-',
      editable,
      chosen,
      extras,
      'onUpdate:chosen': (v: string[]) => w.setProps({ chosen: v }),
      'onUpdate:extras': (v: string[]) => w.setProps({ extras: v }),
    },
  })
  return w
}

describe('the execution-standard grid', () => {
  it('fills the free slots by place, a blank slot before a filled one kept, trailing blanks dropped', async () => {
    const w = grid([], [])
    const slots = w.findAll('.standard-grid__extra input')
    expect(slots).toHaveLength(2)
    expect(w.findAll('.standard-grid__cell--none')).toHaveLength(1)
    await slots[1].setValue('企标 B')
    expect(w.props('extras')).toEqual(['', '企标 B'])
    await slots[0].setValue('企标 A')
    await slots[1].setValue(' ')
    expect(w.props('extras')).toEqual(['企标 A'])
  })

  it('ticks and unticks named standards; read-only it marks the chosen ones and shows the free ones', async () => {
    const w = grid(['EN 12257'], [])
    await w.find('td[data-standard="ISO 11439"] input[type="checkbox"]').setValue(true)
    expect(w.props('chosen')).toEqual(['EN 12257', 'ISO 11439'])
    await w.find('td[data-standard="EN 12257"] input[type="checkbox"]').setValue(false)
    expect(w.props('chosen')).toEqual(['ISO 11439'])

    const shown = grid(['ISO 11439'], ['', '企标 B'], false)
    expect(shown.findAll('.is-checked').map((x) => x.text())).toEqual(['☑ ISO 11439'])
    expect(shown.findAll('.standard-grid__extra-text').map((x) => x.text())).toEqual(['-', '企标 B'])
  })
})
