'use strict';
// WCAG 2 contrast of every text shown on the page against what lies behind it.
// textContrastProblems is serialised into the page (Playwright evaluate), so it
// must not use anything from the module around it.
//
// The background of a text is found by compositing, from the canvas up, the
// background colour and the colours of every gradient of each ancestor; a
// gradient gives one candidate per colour stop, and the text must pass against
// all of them. Texts exempt by WCAG are skipped: disabled controls, the
// logotype, placeholders and what is not rendered.
function textContrastProblems({ normal, large, exempt }) {
  const probe = document.createElement('span');
  document.body.appendChild(probe);
  // Any CSS colour as [r, g, b, a] with channels 0..255 and alpha 0..1.
  function parse(colour) {
    probe.style.color = '';
    probe.style.color = colour;
    const text = getComputedStyle(probe).color;
    let m = /^rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?\)$/.exec(text);
    if (m) return [+m[1], +m[2], +m[3], m[4] === undefined ? 1 : +m[4]];
    m = /^color\(srgb ([\d.e-]+) ([\d.e-]+) ([\d.e-]+)(?: \/ ([\d.e-]+))?\)$/.exec(text);
    if (m) return [m[1] * 255, m[2] * 255, m[3] * 255, m[4] === undefined ? 1 : +m[4]];
    throw new Error(`unparsed colour ${colour} -> ${text}`);
  }
  const over = (top, below) => {
    const a = top[3];
    return [0, 1, 2].map((i) => top[i] * a + below[i] * (1 - a)).concat(1);
  };
  const lum = (c) => {
    const [r, g, b] = c.slice(0, 3).map((v) => {
      const x = Math.min(255, Math.max(0, v)) / 255;
      return x <= 0.03928 ? x / 12.92 : Math.pow((x + 0.055) / 1.055, 2.4);
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const ratio = (a, b) => {
    const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  };
  const hex = (c) => '#' + c.slice(0, 3).map((v) => Math.round(v).toString(16).padStart(2, '0')).join('');
  function gradientColours(image) {
    if (!image || image === 'none') return [];
    const found = image.match(/(rgba?\([^)]*\)|color\(srgb [^)]*\))/g) || [];
    return found.map(parse);
  }
  const canvas = parse(getComputedStyle(document.documentElement).getPropertyValue('--canvas').trim());
  const cache = new Map();
  function backgrounds(el) {
    if (!el || el === document.documentElement) return [canvas];
    if (cache.has(el)) return cache.get(el);
    let result = backgrounds(el.parentElement);
    const style = getComputedStyle(el);
    const stops = gradientColours(style.backgroundImage);
    const colour = parse(style.backgroundColor);
    if (colour[3] > 0) result = result.map((b) => over(colour, b));
    if (stops.length) result = result.flatMap((b) => stops.map((s) => over(s, b)));
    // Equal candidates add nothing.
    const unique = new Map(result.map((c) => [hex(c), c]));
    result = [...unique.values()];
    cache.set(el, result);
    return result;
  }
  function exempted(el) {
    if (el.closest(exempt)) return true;
    for (let e = el; e; e = e.parentElement) {
      if (e.disabled) return true;
      const s = getComputedStyle(e);
      if (s.visibility === 'hidden' || s.display === 'none' || Number(s.opacity) === 0) return true;
    }
    return el.getClientRects().length === 0;
  }
  const problems = [];
  const elements = [...document.body.querySelectorAll('*')].filter((el) => {
    if (el.closest('svg')) return false;
    if (el.matches('input[type="text"], input[type="password"]')) return el.value !== '';
    return [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '');
  });
  for (const el of elements) {
    if (exempted(el)) continue;
    const style = getComputedStyle(el);
    const size = parseFloat(style.fontSize);
    const bold = Number(style.fontWeight) >= 700;
    const needed = size >= 24 || (bold && size >= 18.66) ? large : normal;
    const bgs = backgrounds(el);
    let colour = parse(style.color);
    for (const bg of bgs) {
      const text = over(colour, bg);
      const r = ratio(text, bg);
      if (r + 1e-9 < needed) {
        const label = (el.id ? '#' + el.id : el.tagName.toLowerCase()) + (el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\s+/).join('.') : '');
        const sample = (el.matches('input') ? el.value : el.textContent).trim().slice(0, 30);
        problems.push(`${label} "${sample}": ${hex(text)} on ${hex(bg)} = ${r.toFixed(2)}:1, needs ${needed}:1`);
        break;
      }
    }
  }
  probe.remove();
  return problems;
}

module.exports = { textContrastProblems };
