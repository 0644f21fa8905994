import { buildSettings } from '../buildSettings';

/** The ten product keys carried by the languages that have a site of their own. */
export interface ProductRecord {
  app_name: string;
  app_domain: string;
  app_name_nodomain: string;
  link_terms: string;
  link_privacy: string;
  link_installed: string;
  link_uninstalled: string;
  link_buy: string;
  link_guide: string;
  copyright: string;
}

export const productCodes = ['de', 'en', 'fr', 'hk', 'ja'] as const;
export type ProductCode = (typeof productCodes)[number];

const siteOf: Record<ProductCode, keyof typeof buildSettings.websites> = {
  de: 'german',
  en: 'international',
  fr: 'french',
  hk: 'international',
  ja: 'japanese',
};

const nameWithoutDomain: Record<ProductCode, string> = {
  de: 'Tune Forge',
  en: 'Tune Forge',
  fr: 'Tune Forge',
  hk: 'Tune Forge',
  ja: 'チューンフォージ',
};

const copyright: Record<ProductCode, string> = {
  de: 'Copyright © Brindle. Alle Rechte vorbehalten.',
  en: 'Copyright © Brindle. All rights reserved.',
  fr: 'Copyright © Brindle. Tous droits réservés.',
  hk: 'Copyright © Brindle. 版權所有。',
  ja: 'Copyright © Brindle. All rights reserved.',
};

/**
 * Builds the product records from the build's website addresses. Values that
 * differ per operating system go through the host's chooser (Windows value
 * first), so this must run after the page globals exist.
 */
export function buildProductRecords(): Record<ProductCode, ProductRecord> {
  const records = {} as Record<ProductCode, ProductRecord>;
  for (const code of productCodes) {
    const site = buildSettings.websites[siteOf[code]].replace(/\/+$/, '');
    records[code] = {
      app_name: 'Brindle Tune Forge',
      app_domain: 'Brindle',
      app_name_nodomain: nameWithoutDomain[code],
      link_terms: `${site}/terms-and-conditions/`,
      link_privacy: `${site}/privacy-policy/`,
      link_installed: window.byOs(`${site}/thankyou/install-tune-forge/`, `${site}/thankyou/install-tune-forge-mac/`),
      link_uninstalled: `${site}/thankyou/uninstall-tune-forge/`,
      link_buy: window.byOs(`${site}/buy/tune-forge/`, `${site}/buy/tune-forge-mac/`),
      link_guide: `${site}/guide/tune-forge/`,
      copyright: copyright[code],
    };
  }
  return records;
}
