// Every picture of the page, each a hashed file of its own in the build. The
// table keeps all of them in the bundle, also those no screen shows yet.
const files = import.meta.glob<string>('../assets/images/*.png', { eager: true, query: '?url', import: 'default' });

export type ImageName =
  | 'icon'
  | 'logo'
  | 'install_carousel_1'
  | 'install_carousel_2'
  | 'install_carousel_3'
  | 'finished'
  | 'discount_50'
  | 'uninstall_trash';

export function imageUrl(name: ImageName): string {
  const url = files[`../assets/images/${name}.png`];
  if (url === undefined) throw new Error(`the page has no image "${name}"`);
  return url;
}
