// The page's formats, sanitiser and registrable-domain rule, run in the
// browser on tables of cases.  The domain table is the very file the back
// end's unit test reads, so both sides must reduce every input alike.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { withApp, SOURCE_DIR } from './lib/harness.mjs';

const DAY = 86400;

test('registrable domains: the table shared with the back end', async (t) => {
  const table = JSON.parse(
    fs.readFileSync(path.join(SOURCE_DIR, 'tests/unit/mail/registrable_domain_cases.json'), 'utf8'),
  );
  const lists = JSON.parse(fs.readFileSync(path.join(SOURCE_DIR, 'data/domain_lists.json'), 'utf8'));
  await withApp(t, async ({ tv, page }) => {
    await page.goto(tv.url);
    const got = await page.evaluate(async (cases) => {
      const { registrableDomain } = await import('/formats.js');
      return cases.map(([input]) => registrableDomain(input));
    }, table.cases);
    table.cases.forEach(([input, want], i) => assert.equal(got[i], want, `input ${JSON.stringify(input)}`));

    // The page's lists are the data file's, in order.
    const pageLists = await page.evaluate(async () => {
      const m = await import('/domain_lists.js');
      return { suffixes: [...m.TWO_LEVEL_SUFFIXES], freeMail: [...m.FREE_MAIL_DOMAINS] };
    });
    assert.deepEqual(pageLists.suffixes, lists.two_level_suffixes);
    assert.deepEqual(pageLists.freeMail, lists.free_mail_domains);
  });
});

test('display formats', async (t) => {
  await withApp(t, async ({ tv, page }) => {
    await page.goto(tv.url);
    const r = await page.evaluate(async (DAY) => {
      const f = await import('/formats.js');
      const now = Date.now();
      const ago = (d) => (now / 1000) - d * DAY;
      const at = (y, m, d, h, mi) => new Date(y, m, d, h, mi).getTime() / 1000;
      const fixedNow = new Date(2024, 4, 20, 10, 0);
      return {
        past: [0, 0.5, 1, 2, 30, 31, 45, 364, 365, 400, -3].map((d) => f.relativePast(ago(d), now)),
        due: [0, 0.4, -0.4, 2.6, 1, -2].map((d) => f.relativeDue(now / 1000 + d * DAY, now)),
        age: [f.domainAgeYears(ago(365.25 * 3 + 1), now), f.domainAgeYears(ago(365.25 * 3 - 1), now)],
        hour: [f.formatHour(8), f.formatHour(17), f.formatHour(0)],
        size: [0, null, undefined, 1, 1023, 1024, 1536, 1048575, 1572864].map(f.formatSize),
        money: [999, 1000, 1500, 15400, 999999, 1000000, 1250000, 1240000].map(f.formatMoneyShort),
        moneyFull: f.formatMoney(850000),
        percent: [null, undefined, 12.5, 40, 0].map(f.formatPercent),
        duration: [null, 30, 20, 3599, 3600, 47 * 3600, 48 * 3600, 5 * DAY + 3 * 3600].map(f.formatDuration),
        rank: [1, 999, 1000, 15400, 999499, 1000000, 2500000].map(f.formatRank),
        listDate: [
          f.formatListDate(at(2024, 4, 20, 8, 5), fixedNow),
          f.formatListDate(at(2024, 2, 5, 23, 59), fixedNow),
          f.formatListDate(at(2023, 11, 25, 9, 0), fixedNow),
        ],
        time: f.formatTime(at(2024, 4, 20, 7, 3)),
        labels: [
          f.outreachLabel('deal'),
          f.outreachLabel('followup1'),
          f.outreachLabel('aneh'),
          f.followupLabel('sending'),
          f.followupLabel('cancelled'),
          f.draftLabel('scheduled'),
          f.folderLabel('all', 'All Mail'),
          f.folderLabel('trash', 'Bin'),
          f.folderLabel('other', 'Proyek'),
          f.folderLabel('mystery', 'Lain'),
        ],
        icons: [f.folderIcon('mystery') === f.folderIcon('other'), f.folderIcon('inbox') !== f.folderIcon('other')],
        pill: String(f.statusPill('dibalas')),
        pillEscaped: String(f.statusPill('<x>')),
        seq: [
          f.sequenceSummary({ fu1_days: 3, fu2_days: 4, start_hour: 8, end_hour: 17, skip_weekend: true }),
          f.sequenceSummary({ fu1_days: 2, fu2_days: 5, start_hour: 0, end_hour: 24, skip_weekend: false }),
          f.sequenceSummary(null),
        ],
        avatar: ['  budi ', '', null, 'élan', '😀x'].map(f.avatarInitial),
        breakable: [
          'budi@majalah.co.id',
          'Ke: Budi <budi.s@x-y.com>, sari@a.id',
          'Lihat https://contoh.id/a/b.html sebelum jam 08.00 ya.',
          '<b>@x.y',
          null,
        ].map((v) => String(f.breakable(v))),
        summary: [
          f.domainSummary(
            { tranco_rank: 15400, registered_at: ago(365.25 * 3.5), last_post_at: ago(10), guest_url: 'https://x', mx_ok: false },
            now,
          ),
          f.domainSummary({ tranco_rank: 999, last_post_at: ago(100), mx_ok: null }, now),
          f.domainSummary({ free_mail: true, tranco_rank: 5 }, now),
          f.domainSummary(null, now),
        ],
        badges: [
          f.potentialBadge(null),
          f.potentialBadge({ free_mail: true, score: 0 }),
          f.potentialBadge({ score: 60, score_parts: ['Tranco 30/40', 'Umur 15/25'] }),
          f.potentialBadge({ score: 35, score_parts: [] }),
          f.potentialBadge({ score: 34, score_parts: ['<b>'] }),
        ].map(String),
      };
    }, DAY);

    assert.deepEqual(r.past, [
      'hari ini', 'hari ini', 'kemarin', '2 hari lalu', '30 hari lalu', '1 bulan lalu', '1 bulan lalu',
      '12 bulan lalu', '1 tahun lalu', '1 tahun lalu', 'hari ini',
    ]);
    assert.deepEqual(r.due, ['hari ini', 'hari ini', 'hari ini', '3 hari lagi', '1 hari lagi', '2 hari lalu']);
    assert.deepEqual(r.age, [3, 2]);
    assert.deepEqual(r.hour, ['08.00', '17.00', '00.00']);
    assert.deepEqual(r.size, ['', '', '', '1 B', '1023 B', '1 KB', '2 KB', '1024 KB', '1,5 MB']);
    assert.deepEqual(r.money, ['Rp 999', 'Rp 1 rb', 'Rp 2 rb', 'Rp 15 rb', 'Rp 1000 rb', 'Rp 1,0 jt', 'Rp 1,3 jt', 'Rp 1,2 jt']);
    assert.equal(r.moneyFull, '850.000');
    assert.deepEqual(r.percent, ['–', '–', '12,5%', '40%', '0%']);
    assert.deepEqual(r.duration, ['–', '1 menit', '1 menit', '60 menit', '1 jam', '47 jam', '2,0 hari', '5,1 hari']);
    assert.deepEqual(r.rank, ['#1', '#999', 'Top 1rb', 'Top 15rb', 'Top 999rb', 'Top 1jt', 'Top 1jt']);
    assert.deepEqual(r.listDate, ['08.05', '5 Mar', '25 Des 2023']);
    assert.equal(r.time, '07.03');
    assert.deepEqual(r.labels, [
      'Deal / Link didapat', 'Follow-up 1', 'aneh', 'Mengirim…', 'Dihentikan', 'Terjadwal',
      'Semua Email (Gmail)', 'Sampah', 'Proyek', 'Lain',
    ]);
    assert.deepEqual(r.icons, [true, true]);
    assert.equal(r.pill, '<span class="pill st-dibalas">Dibalas</span>');
    assert.equal(r.pillEscaped, '<span class="pill st-&lt;x&gt;">&lt;x&gt;</span>');
    assert.deepEqual(r.seq, [
      'FU1 +3 hari, FU2 +4 hari setelahnya · jam 08.00–17.00 Senin–Jumat',
      'FU1 +2 hari, FU2 +5 hari setelahnya · jam 00.00–24.00 setiap hari',
      '',
    ]);
    assert.deepEqual(r.avatar, ['B', '?', '?', 'É', '😀']);
    // Addresses and links may wrap after "@" or "/" and before "."; other
    // text is only escaped.
    assert.deepEqual(r.breakable, [
      'budi@<wbr>majalah<wbr>.co<wbr>.id',
      'Ke: Budi &lt;budi<wbr>.s@<wbr>x-y<wbr>.com&gt;, sari@<wbr>a<wbr>.id',
      'Lihat https://<wbr>contoh<wbr>.id/<wbr>a/<wbr>b<wbr>.html sebelum jam 08.00 ya.',
      '&lt;b&gt;@<wbr>x<wbr>.y',
      '',
    ]);
    assert.deepEqual(r.summary, ['Top 15rb · 3 th · aktif · kolaborasi ✓ · MX ✗', '#999 · sepi', '', '']);
    assert.equal(r.badges[0], '<span class="potential p-none" title="Data domain sedang dikumpulkan">…</span>');
    assert.equal(r.badges[1], '<span class="potential p-free" title="Email pribadi — tidak ada situs untuk dinilai">–</span>');
    assert.equal(r.badges[2], '<span class="potential p-high" title="Potensi 60/100\nTranco 30/40\nUmur 15/25">60</span>');
    assert.equal(r.badges[3], '<span class="potential p-mid" title="Potensi 35/100">35</span>');
    assert.equal(r.badges[4], '<span class="potential p-low" title="Potensi 34/100\n&lt;b&gt;">34</span>');
  });
});

const SANITIZE_CASES = [
  // [input, allowRemoteImages, expected]
  ['<div>a<script>alert(1)</script>b</div>', true, '<div>ab</div>'],
  ['<section><p>x</p></section>', true, '<p>x</p>'],
  ['<img src="https://cdn.example/logo.png" alt="Logo">', true, '<img src="https://cdn.example/logo.png" alt="Logo">'],
  ['<img src="https://cdn.example/logo.png" alt="Logo">', false, '[Logo]'],
  ['<img src="https://cdn.example/t.gif">', false, ''],
  ['<img src="http://cdn.example/logo.png" alt="L">', true, '[L]'],
  ['<img src="data:image/png;base64,AAAA" width="160">', false, '<img src="data:image/png;base64,AAAA" width="160">'],
  ['<img src="data:text/html;base64,AAAA" alt="x">', true, '[x]'],
  ['<a href="javascript:alert(1)">klik</a>', true, '<a>klik</a>'],
  ['<a href="ftp://x.example/f">f</a><a href="data:text/html,x">d</a>', true, '<a>f</a><a>d</a>'],
  // An allowed scheme inside a forbidden address counts for nothing: only the start does.
  ["<a href=\"javascript:fetch('https://x.example')\">j</a>", true, '<a>j</a>'],
  ['<a href="data:text/html,https://x.example">d</a>', true, '<a>d</a>'],
  ["<a href=\"vbscript:msgbox('mailto:a@b.example')\">v</a>", true, '<a>v</a>'],
  ["<img src=\"javascript:fetch('https://x.example/p.gif')\" alt=\"j\">", true, '[j]'],
  ['<img src="data:text/html,https://x.example/p.gif" alt="d">', true, '[d]'],
  ["<img src=\"vbscript:x('data:image/png;base64,AAAA')\" alt=\"v\">", true, '[v]'],
  ['<a href=" HTTPS://x.example/p " target="_blank">t</a>', true, '<a href=" HTTPS://x.example/p ">t</a>'],
  ['<a href="mailto:a@b.example">m</a>', true, '<a href="mailto:a@b.example">m</a>'],
  ['<p style="position:fixed;top:0">x</p>', true, '<p>x</p>'],
  ['<p style="color: red">x</p>', true, '<p style="color: red">x</p>'],
  ['<span style="background:url(https://t.example/p.gif)">x</span>', true, '<span>x</span>'],
  ['<span style="background: URL (https://t.example/p.gif)">x</span>', true, '<span>x</span>'],
  ['<span style="width:expression(alert(1))">x</span>', true, '<span>x</span>'],
  ['<span style="background:u\\72l(https://t.example/p.gif)">x</span>', true, '<span>x</span>'],
  ['<span style="background-image:image-set(&quot;https://t.example/p.gif&quot; 1x)">x</span>', true, '<span>x</span>'],
  ['<p><table><tr><td>x</td></tr></table></p>', true, '<table><tbody><tr><td>x</td></tr></tbody></table>'],
  ['<p>a<table><tr><td>b</td></tr></table>c</p>', true, 'a<table><tbody><tr><td>b</td></tr></tbody></table>c'],
  ['a<!-- hidden -->b', true, 'ab'],
  ['<b onclick="x()" class="c" id="i">t</b>', true, '<b>t</b>'],
  ['<div class="tv-sig"><p>Salam</p></div><span class="tv-sig">s</span><div class="tv-sig x">d</div>', true, '<div class="tv-sig"><p>Salam</p></div><span>s</span><div>d</div>'],
  ['<font color="red" face="Arial">t</font><span color="red">u</span>', true, '<font color="red">t</font><span>u</span>'],
  ['<td colspan="2" rowspan="3" valign="top" bgcolor="red">c</td>', true, 'c'],
  ['<table><tr><td colspan="2" bgcolor="red">c</td></tr></table>', true, '<table><tbody><tr><td colspan="2">c</td></tr></tbody></table>'],
  ['<svg><text>x</text></svg>y', true, 'y'],
  ['<custom-tag><b>x</b></custom-tag>', true, '<b>x</b>'],
  ['<center><article><i style="color:blue">x</i></article></center>', true, '<center><i style="color:blue">x</i></center>'],
  ['<form><input value="1">t</form>z<noscript>n</noscript>', true, 'z'],
  ['<html><head><title>T</title><style>p{}</style></head><body><P>x</P></body></html>', true, '<p>x</p>'],
  ['<iframe src="https://x"></iframe><object></object><embed><video></video>ok', true, 'ok'],
  ['<base href="https://evil.example/"><meta http-equiv="refresh" content="0">x', true, 'x'],
];

test('the HTML sanitiser and the HTML/text converters', async (t) => {
  await withApp(t, async ({ tv, page, problems }) => {
    await page.goto(tv.url);
    const r = await page.evaluate(async (cases) => {
      const s = await import('/sanitize.js');
      return {
        sanitized: cases.map(([html, remote]) => s.sanitizeHtml(html, remote)),
        // Nothing of the parsed input may have run or loaded in the page.
        ran: window.__ran === true,
        text: [
          '<ul><li>a</li><li>b</li><li>c</li></ul>',
          '<p>x</p><p></p><p></p><p></p><p></p><p>y</p>',
          '<style>p{color:red}</style><p>a &amp; b</p><script>var x = "<p>"</script>',
          'a<br>b<BR/>c<br class="x">d',
          '<p>x&nbsp; \t</p><p>y</p>',
          '<head><title>T</title></head><body>z</body>',
          '<header>h</header><div>i</div>',
          '<h6>j</h6><blockquote>k</blockquote><table><tr><td>l</td></tr></table>m',
          '<table><tr><td>Hello</td></tr></table><p>Bye</p>',
        ].map(s.htmlToText),
        html: ['a\nb\n\nc<d>', 'x\r\n\r\n\r\ny', 'one'].map(s.textToHtml),
        sig: [
          s.signatureBlock({ signature_html: '', signature: '' }),
          s.signatureBlock({ signature_html: '', signature: 'Salam,\nBudi' }),
          s.signatureBlock({ signature_html: '<b onclick="x()">B</b><script>1</script>', signature: 't' }),
          s.signatureBlock({ signature_html: '<script>x</script>', signature: '' }),
          s.signatureBlock(null),
        ],
      };
    }, SANITIZE_CASES.map(([h, remote]) => [h.replace('alert(1)', 'window.__ran=true'), remote]));

    SANITIZE_CASES.forEach(([input, remote, want], i) =>
      assert.equal(r.sanitized[i], want, `sanitizeHtml(${JSON.stringify(input)}, ${remote})`),
    );
    assert.equal(r.ran, false);
    assert.deepEqual(r.text, ['a\nb\nc', 'x\n\ny', 'a & b', 'a\nb\nc\nd', 'x\ny', 'z', 'hi', 'j\nk\nl\n\nm', 'Hello\n\nBye']);
    assert.deepEqual(r.html, ['<p>a<br>b</p><p>c&lt;d&gt;</p>', '<p>x</p><p>y</p>', '<p>one</p>']);
    assert.deepEqual(r.sig, [
      '',
      '<p><br></p><div class="tv-sig"><p>Salam,<br>Budi</p></div>',
      '<p><br></p><div class="tv-sig"><b>B</b></div>',
      '',
      '',
    ]);
    // Chromium reports every inline handler attribute it parses, also in an
    // inert document, as blocked by the page's policy: such reports prove
    // that nothing ran.  Anything else is a fault.
    const blockedHandler = /^console: Executing inline event handler violates .* The action has been blocked\.$/;
    assert.deepEqual(problems.filter((p) => !blockedHandler.test(p)), []);
  });
});

test('escapeHtml and the command error message', async (t) => {
  await withApp(t, async ({ tv, page }) => {
    await page.goto(tv.url);
    const r = await page.evaluate(async () => {
      const s = await import('/state.js');
      let fromCommand = null;
      try {
        await s.callCommand('no_such_command', {});
      } catch (e) {
        fromCommand = e.message;
      }
      return {
        esc: [s.escapeHtml(`<a href="x">'&`), s.escapeHtml(null), s.escapeHtml(undefined), s.escapeHtml(0)],
        messages: [s.errorMessage('teks'), s.errorMessage(new Error('pesan')), s.errorMessage(42), s.errorMessage({ a: 1 })],
        fromCommand,
      };
    });
    assert.deepEqual(r.esc, ['&lt;a href=&quot;x&quot;&gt;&#39;&amp;', '', '', '0']);
    assert.deepEqual(r.messages, ['teks', 'pesan', '42', '[object Object]']);
    assert.equal(r.fromCommand, 'Command no_such_command not found');
  });
});

// Strings that try to leave a text or attribute position.
const HOSTILE = [
  '<script>window.__ran = 1</script>',
  '"><img src="x" onerror="window.__ran = 1">',
  "' onmouseover='window.__ran = 1",
  '</p><p class="injected">',
  '&amp; &lt;b&gt; already escaped &#39;',
  '<!-- comment --> é 😀 `${x}`',
  '',
];

test('the html template: values are text, markup only when trusted', async (t) => {
  await withApp(t, async ({ tv, page }) => {
    await page.goto(tv.url);
    const r = await page.evaluate(async (hostile) => {
      const { html, raw, setHtml, isMarkup } = await import('/html.js');
      const out = (m) => String(m);
      const cases = {
        text: out(html`<b>${'<i>x</i> & y'}</b>`),
        attributes: out(html`<a title="${'"x"'}" data-y='${"'y'"}'>z</a>`),
        nested: out(html`<ul>${html`<li>${'a&b'}</li>`}</ul>`),
        array: out(html`${['<a>', html`<b>x</b>`, ['"', raw('<i>')], []]}`),
        raw: out(html`${raw('<svg class="icon"/>')}`),
        rawOfMarkup: out(raw(html`<b>${'<'}</b>`)),
        rawOfNothing: [out(raw(null)), out(raw(undefined))],
        nothing: out(html`[${null}|${undefined}|${false}|${''}]`),
        scalars: out(html`[${0}|${true}|${1.5}|${-2}]`),
        // An object is text too, even when its text form looks like markup.
        object: out(html`${{ toString: () => '<b>x</b>' }}`),
        // The template's own text is taken as written.
        literal: out(html`<p class="a">&amp; ${'&amp;'}</p>`),
        isMarkup: [isMarkup(html``), isMarkup(raw('x')), isMarkup('<b>'), isMarkup({ toString: () => '' })],
      };
      // Every hostile string in every position: it comes back as the same
      // text and the same attribute values, and makes no element.
      const parsed = hostile.map((s) => {
        const box = document.createElement('div');
        setHtml(box, html`<p class="c" title="${s}" data-x='${s}'>${s}</p>`);
        const p = box.firstElementChild;
        return {
          elements: box.querySelectorAll('*').length,
          attributes: p.getAttributeNames(),
          title: p.getAttribute('title'),
          data: p.getAttribute('data-x'),
          text: p.textContent,
        };
      });
      // setHtml shows a plain text as text.
      const box = document.createElement('div');
      setHtml(box, '<b>x</b>');
      const plain = { children: box.children.length, text: box.textContent };
      setHtml(box, html`<b>${'x'}</b>`);
      const marked = box.innerHTML;
      await new Promise((res) => setTimeout(res, 100));
      return { cases, parsed, plain, marked, ran: window.__ran };
    }, HOSTILE);

    assert.deepEqual(r.cases, {
      text: '<b>&lt;i&gt;x&lt;/i&gt; &amp; y</b>',
      attributes: '<a title="&quot;x&quot;" data-y=\'&#39;y&#39;\'>z</a>',
      nested: '<ul><li>a&amp;b</li></ul>',
      array: '&lt;a&gt;<b>x</b>&quot;<i>',
      raw: '<svg class="icon"/>',
      rawOfMarkup: '<b>&lt;</b>',
      rawOfNothing: ['', ''],
      nothing: '[|||]',
      scalars: '[0|true|1.5|-2]',
      object: '&lt;b&gt;x&lt;/b&gt;',
      literal: '<p class="a">&amp; &amp;amp;</p>',
      isMarkup: [true, true, false, false],
    });
    HOSTILE.forEach((s, i) =>
      assert.deepEqual(
        r.parsed[i],
        { elements: 1, attributes: ['class', 'title', 'data-x'], title: s, data: s, text: s },
        JSON.stringify(s),
      ),
    );
    assert.deepEqual(r.plain, { children: 0, text: '<b>x</b>' });
    assert.equal(r.marked, '<b>x</b>');
    assert.equal(r.ran, undefined, 'nothing ran');
  });
});
